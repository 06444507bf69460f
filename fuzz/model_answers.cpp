// The readers of a language model's answers: the event stream of a streamed answer (decoded and
// each event read as a chunk), the display text of a partial polish answer, the candidate list
// and the segments of a blanks answer. Checked besides "no crash": the display text of an
// answer is never blank, and a candidate list holds at most six distinct entries, none the
// selected text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "blanks/parse.hpp"
#include "dictation/candidates.hpp"
#include "llm/stream.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  pelzan::llm::SseDecoder decoder;
  const std::size_t half = size / 2;
  auto events = decoder.feed(bytes.substr(0, half));
  for (auto& e : decoder.feed(bytes.substr(half))) events.push_back(std::move(e));
  for (auto& e : decoder.finish()) events.push_back(std::move(e));
  for (const auto& e : events) (void)pelzan::llm::parse_stream_chunk(e);

  for (bool structured : {false, true}) {
    auto shown = pelzan::llm::parse_streaming_segments(bytes, structured);
    if (shown && pelzan::text::is_blank(*shown)) {
      std::fprintf(stderr, "fuzz model_answers: a blank display text\n");
      std::abort();
    }
  }

  const std::string selected = "选中";
  const auto list = pelzan::dictation::parse_candidate_list(bytes, selected);
  const std::set<std::string> distinct(list.begin(), list.end());
  if (list.size() > 6 || distinct.size() != list.size() || distinct.contains(selected)) {
    std::fprintf(stderr, "fuzz model_answers: a candidate list of %zu entries breaks its rules\n", list.size());
    std::abort();
  }

  (void)pelzan::blanks::parse_blanks_response(bytes, 3);
  (void)pelzan::blanks::parse_blanks_response(bytes, 2);
  return 0;
}
