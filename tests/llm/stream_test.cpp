#include "llm/stream.hpp"

#include <gtest/gtest.h>

namespace pelzan::llm {
namespace {

std::vector<std::string> feed_all(SseDecoder& d, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces)
    for (auto& e : d.feed(p)) out.push_back(e);
  return out;
}

TEST(SseDecoder, CutsEvents) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    std::vector<std::string> at_finish;
  };
  const std::vector<Case> cases = {
      {{"data: a\n\ndata: b\n\n"}, {"a", "b"}, {}},
      {{"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}, {}},
      {{"data: a\r\rdata: b\r\r"}, {}, {"a\r\rdata: b"}},  // a lone CR ends no line
      {{"da", "ta: x", "y\n", "\n"}, {"xy"}, {}},
      {{"data: \xE6\xB1", "\x89\n\n"}, {"汉"}, {}},
      {{"data: one\ndata:two\n\n"}, {"one\ntwo"}, {}},
      {{": comment\nevent: e\nid: 1\nretry: 5\ndata: v\n\n"}, {"v"}, {}},
      {{"data\n\n"}, {""}, {}},
      {{"data: last"}, {}, {"last"}},
      {{"data: last\n"}, {}, {"last"}},
      {{"\n\n"}, {}, {}},
      {{"data: \xFF\n\n"}, {"\xEF\xBF\xBD"}, {}},
      {{"data: a\r", "\n\r", "\n"}, {"a"}, {}},  // CR LF cut between its two bytes
  };
  for (const auto& c : cases) {
    SseDecoder d;
    EXPECT_EQ(feed_all(d, c.pieces), c.events) << c.pieces[0];
    EXPECT_EQ(d.finish(), c.at_finish) << c.pieces[0];
  }
  SseDecoder empty;
  EXPECT_TRUE(empty.finish().empty());
}

// The same bytes cut into pieces of any size give the same events.
TEST(SseDecoder, PieceSizesChangeNothing) {
  const std::string bytes =
      "data: one\r\n\r\n: note\ndata: \xE6\xB1\x89\ndata:two\n\nevent: x\ndata: " + std::string(300, 'z') +
      "\n\ndata: tail";
  SseDecoder whole;
  auto want = whole.feed(bytes);
  const auto want_end = whole.finish();
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(want_end, std::vector<std::string>{"tail"});
  for (std::size_t size : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SseDecoder d;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < bytes.size(); at += size)
      for (auto& e : d.feed(std::string_view(bytes).substr(at, size))) got.push_back(std::move(e));
    EXPECT_EQ(got, want) << size;
    EXPECT_EQ(d.finish(), want_end) << size;
  }
}

TEST(StreamChunk, Meanings) {
  using E = StreamEvent;
  const std::pair<std::string, E> cases[] = {
      {" [DONE] ", StreamDone{}},
      {"not json", StreamSkip{}},
      {R"({"error":"boom"})", StreamError{"\"boom\""}},
      {R"({"error":{"message":"bad key"}})", StreamError{"bad key"}},
      {R"({"error":{"code":1}})", StreamError{R"({"code":1})"}},
      {R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", StreamDelta{"x", std::nullopt, std::nullopt}},
      {R"({"choices":[],"usage":{"total_tokens":57}})", StreamDelta{"", std::nullopt, 57u}},
      {R"({"choices":[]})", StreamSkip{}},
      {R"({"usage":{"total_tokens":1.5}})", StreamSkip{}},
      {R"({"choices":[{"delta":{"refusal":"  "}}]})", StreamDelta{"", std::nullopt, std::nullopt}},
      {R"({"choices":[{"delta":{"refusal":"no","content":"x"}}]})", StreamRefusal{}},
      {R"({"choices":[{"delta":{"refusal":null},"message":{"refusal":"no"}}]})", StreamDelta{"", std::nullopt, std::nullopt}},
      {R"({"choices":[{"message":{"refusal":"no"}}]})", StreamRefusal{}},
      {R"({"choices":[{"delta":{"content":null},"message":{"content":"m"}}]})", StreamDelta{"m", std::nullopt, std::nullopt}},
      {R"({"choices":[{"delta":{"content":["x"]}}]})", StreamDelta{"", std::nullopt, std::nullopt}},
      {R"({"choices":[{"delta":{},"finish_reason":""}]})", StreamDelta{"", std::string(""), std::nullopt}},
      {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"usage":{"total_tokens":4294967297}})",
       StreamDelta{"a", std::string("stop"), 1u}},
  };
  for (const auto& [data, event] : cases) EXPECT_EQ(parse_stream_chunk(data), event) << data;
}

TEST(StreamChunk, FinishReasonError) {
  for (auto r : {"length", "refusal", "max_tokens", "content_filter"})
    EXPECT_EQ(finish_reason_error(r), std::string("POLISH_INCOMPLETE:") + r);
  for (auto r : {"stop", "", "LENGTH", "tool_calls"}) EXPECT_FALSE(finish_reason_error(r)) << r;
}

}  // namespace
}  // namespace pelzan::llm

namespace pelzan::llm {
namespace {

TEST(StreamingSegments, Table) {
  struct Case {
    std::string text;
    bool structured;
    std::optional<std::string> want;
  };
  const std::string seg = R"({"segments":[{"text":"A"},{"blank":{"id":"b1","ui":{"text":"no"}}},{"text":"B"}]})";
  const std::vector<Case> cases = {
      {"<think>hm</think>\n\nHello", false, "Hello"},
      {"<think>still thinking", false, std::nullopt},
      {"<think>x</think>", false, std::nullopt},
      {"```json\n{\"segments\":[{\"text\":\"Hi\"}]}\n```", false, "Hi"},
      {"```json", false, std::nullopt},
      {"```json\n  ", false, std::nullopt},
      {R"({"segments":[{"text":"Hel)", true, "Hel"},
      {R"({"segments":[{"text":"A"},{"blank")", true, "A…"},
      {seg, true, "A…B"},
      {R"([{"text":"A"},{"blank":{}},{"text":"B"}])", false, "A…B"},
      {R"({"other":[{"text":"A"},{"blank":{}},{"text":"B"}]})", true, std::nullopt},
      {"answer ```", false, "answer "},
      {"``` ", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"{not json", false, "{not json"},
      {R"({"segments":[{"text":"x\u4e2)", true, "x"},
      {R"({"segments":[{"text":"x\u4e2d"}]})", true, "x中"},
      {R"({"segments":[{"text":"\ud83d\ude00\n\"q\"\\"}]})", true, "😀\n\"q\"\\"},
      {R"({"segments":[{"text":"a\udc00b"}]})", true, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_streaming_segments(c.text, c.structured), c.want) << c.text;
}

}  // namespace
}  // namespace pelzan::llm
