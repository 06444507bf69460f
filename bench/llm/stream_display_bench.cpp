#include <benchmark/benchmark.h>

#include <string>

#include "llm/stream.hpp"

namespace pelzan::llm {
namespace {

// A segments answer of about `bytes` bytes: text segments and a blank every fourth segment.
std::string segments_answer(std::size_t bytes) {
  std::string out = R"({"segments":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ",";
    if (i % 4 == 3)
      out += R"({"blank":{"id":"b","label":"哪个","kind":"fix","template":"{c}","ui":{"type":"choice","field":"c","options":["甲","乙"],"default":"甲"}}})";
    else
      out += R"({"text":"今天下午三点我们在会议室讨论 release plan，记得带上电脑。\u4e2d"})";
  }
  return out;  // cut off, as a partial answer is
}

void BM_StreamingDisplay(benchmark::State& state) {
  const std::string answer = segments_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_streaming_segments(answer, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_StreamingDisplay)->Arg(1 << 10)->Arg(4 << 10)->Arg(16 << 10);

}  // namespace
}  // namespace pelzan::llm
