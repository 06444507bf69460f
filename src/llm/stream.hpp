// Streamed chat-completion answers: the server-sent event decoder that cuts the byte stream
// into event data texts, the reading of one event's data as a chat-completion chunk, the
// finish reasons that mark an answer as incomplete, and the display text of a partial answer. Plain synchronous code; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelzan::llm {

class SseDecoder {
 public:
  // The event data texts these bytes complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // What is still pending at the end of the stream (zero or one text).
  std::vector<std::string> finish();
  // One line without its end; the event it completes, if any.
  std::optional<std::string> handle_line(std::string_view line);

 private:
  std::string buffer_;
  std::vector<std::string> data_lines_;
};

struct StreamDone {
  bool operator==(const StreamDone&) const = default;
};
struct StreamDelta {
  std::string content;
  std::optional<std::string> finish_reason;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const StreamDelta&) const = default;
};
struct StreamError {
  std::string message;
  bool operator==(const StreamError&) const = default;
};
struct StreamRefusal {
  bool operator==(const StreamRefusal&) const = default;
};
struct StreamSkip {
  bool operator==(const StreamSkip&) const = default;
};
using StreamEvent = std::variant<StreamDone, StreamDelta, StreamError, StreamRefusal, StreamSkip>;

StreamEvent parse_stream_chunk(std::string_view data);

// The text to show of an answer received so far: plain text, text after a closed reasoning
// block, text inside a code fence, or the "text" values of a segments answer with "…" for each
// blank; nothing while there is nothing worth showing. Never fails on cut-off input.
std::optional<std::string> parse_streaming_segments(std::string_view text, bool structured);

// "POLISH_INCOMPLETE:{reason}" for "length", "refusal", "max_tokens" and "content_filter".
std::optional<std::string> finish_reason_error(std::string_view reason);

}  // namespace pelzan::llm
