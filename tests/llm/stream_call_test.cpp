// The streamed chat completion against scripted servers on 127.0.0.1, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "llm/openai_client.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "support/scripted_http_server.hpp"
#include "support/wait.hpp"

namespace pelzan::llm {
namespace {

using testsupport::FakeLlmServer;
using testsupport::RawHttpServer;
using namespace std::chrono_literals;

class RecordingSink final : public StreamSink {
 public:
  void on_text(std::string_view text) override {
    std::lock_guard g(mutex);
    texts.emplace_back(text);
  }
  bool is_cancelled() const override { return cancelled.load(); }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return texts;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<bool> cancelled{false};
};

std::string ev(const std::string& data) { return "data: " + data + "\n\n"; }
std::string delta(const std::string& content) {
  return ev(R"({"choices":[{"delta":{"content":")" + content + R"("}}]})");
}
const std::string kSseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

// A streamed call on its own runtime and virtual clock, into a recording sink.
struct StreamedCall {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::Runtime runtime{core::Runtime::Options{2, 4, clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  StreamTimeouts timeouts{30s, 20s};

  LlmClient client(const std::string& base) { return testing::openai_client(runtime, base); }
  std::future<LlmResult> start(const LlmClient& c) {
    return std::async(std::launch::async, [this, c] { return llm_complete_streaming(c, "hi", sink, timeouts); });
  }
  // Moves virtual time in ticks, letting the reader run between them.
  void advance(std::chrono::milliseconds total) {
    for (auto done = 0ms; done < total; done += 200ms) {
      clock->advance(std::min(200ms, total - done));
      std::this_thread::sleep_for(3ms);
    }
  }
  ~StreamedCall() { runtime.shutdown(); }
};

LlmResult run_body(StreamedCall& f, const std::string& body) {
  FakeLlmServer server;
  server.push(200, body, "text/event-stream");
  auto r = f.start(f.client(server.base()));
  return r.get();
}

TEST(StreamCall, DeltasAccumulateAndTheLastEventNeedsNoBlankLine) {
  StreamedCall f;
  auto r = run_body(f, delta("Hel") + delta("lo") + "data: [DONE]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Hello");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(f.sink->seen(), (std::vector<std::string>{"Hel", "Hello"}));
}

TEST(StreamCall, EndingsAndEvents) {
  struct Case {
    std::string body;
    std::string want;  // text, or "!" + error
    std::optional<std::uint32_t> tokens;
    std::size_t deltas;
  };
  const std::vector<Case> cases = {
      {delta("ok") + ev(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), "ok", std::nullopt, 1},
      {delta("ok"), "!请求失败: 流式响应中断（未收到结束标记）", std::nullopt, 1},
      {delta("ok") + ev(R"({"choices":[{"delta":{},"finish_reason":""}]})"), "ok", std::nullopt, 1},
      {delta("ok") + ev(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"), "!POLISH_INCOMPLETE:length", std::nullopt, 1},
      {ev(R"({"choices":[{"delta":{"content":"x","refusal":"no"}}]})"), "!POLISH_INCOMPLETE:refusal", std::nullopt, 0},
      {ev(R"({"error":{"message":"bad key"}})"), "!API 错误: bad key", std::nullopt, 0},
      {delta("a") + ev(R"({"usage":{"total_tokens":5}})") + ev(R"({"usage":{"total_tokens":9}})") + ev("[DONE]"), "a", 9u, 1},
      {ev(R"({"choices":[{"delta":{"reasoning":"hm"}}]})") + delta("x  \\n\\n") + ev("[DONE]"), "x  ", std::nullopt, 1},
      {ev("[DONE]") + delta("late"), "late", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    StreamedCall f;
    auto r = run_body(f, c.body);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << " " << r.error();
      EXPECT_EQ(r->text, c.want);
      EXPECT_EQ(r->total_tokens, c.tokens);
    }
    EXPECT_EQ(f.sink->seen().size(), c.deltas) << c.body;
  }
}

TEST(StreamCall, JsonAnswersTakeTheFallbackAndNeverTheSink) {
  {
    StreamedCall f;
    f.sink->cancelled = true;  // the fallback does not ask the sink
    FakeLlmServer server;
    server.push(200, FakeLlmServer::answer("plain\n"));
    auto r = f.start(f.client(server.base())).get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "plain");
    EXPECT_TRUE(f.sink->seen().empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find(R"("stream":true)"), std::string::npos);
  }
  {
    StreamedCall f;
    RawHttpServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FakeLlmServer::answer("raw").size()) +
                            "\r\nConnection: close\r\n\r\n" + FakeLlmServer::answer("raw"),
                        false}});
    auto r = f.start(f.client(raw.base())).get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "raw");
    EXPECT_TRUE(f.sink->seen().empty());
  }
}

TEST(StreamCall, CancelledFromTheStartStillSendsTheRequest) {
  StreamedCall f;
  f.sink->cancelled = true;
  FakeLlmServer server;
  server.push(200, delta("x") + ev("[DONE]"), "text/event-stream");
  auto r = f.start(f.client(server.base())).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "POLISH_CANCELLED");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StreamCall, CommentsKeepAnIdleStreamAlive) {
  StreamedCall f;
  RawHttpServer raw({{kSseHead + delta("a"), false},
                     {": ping\n", false, 1},
                     {": ping\n", false, 2},
                     {": ping\n", false, 3},
                     {ev("[DONE]"), false, 4}});
  auto r = f.start(f.client(raw.base()));
  ASSERT_TRUE(raw.await_requests(1));
  for (int i = 1; i <= 4; ++i) {
    std::this_thread::sleep_for(50ms);
    f.advance(10s);
    raw.open_gate();
  }
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto out = r.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "a");
}

TEST(StreamCall, SilenceAfterAnEventAndBeforeTheFirstEvent) {
  {
    StreamedCall f;
    RawHttpServer raw({{kSseHead + delta("a"), false}, {"", true}});
    auto r = f.start(f.client(raw.base()));
    ASSERT_TRUE(raw.await_requests(1));
    std::this_thread::sleep_for(50ms);
    f.advance(19s);
    EXPECT_EQ(r.wait_for(20ms), std::future_status::timeout);
    f.advance(2s);
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().error(), "LLM stream timeout: no data for 20s");
    EXPECT_TRUE(raw.await_close());
  }
  {
    StreamedCall f;
    RawHttpServer raw({{kSseHead, false}, {"", true}});
    auto r = f.start(f.client(raw.base()));
    ASSERT_TRUE(raw.await_requests(1));
    std::this_thread::sleep_for(50ms);
    f.advance(31s);
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().error(), "LLM stream timeout: no first token in 30s");
  }
  {
    StreamedCall f;  // no head at all
    RawHttpServer raw({{"", true}});
    auto r = f.start(f.client(raw.base()));
    ASSERT_TRUE(raw.await_requests(1));
    std::this_thread::sleep_for(50ms);
    f.advance(31s);
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().error(), "LLM stream timeout: no first token in 30s");
    EXPECT_TRUE(raw.await_close());
  }
}

TEST(StreamCall, ACancelMidStreamIsSeenWithinATickAndClosesTheConnection) {
  StreamedCall f;
  RawHttpServer raw({{kSseHead + delta("a"), false}, {"", true}});
  auto r = f.start(f.client(raw.base()));
  ASSERT_TRUE(raw.await_requests(1));
  ASSERT_TRUE(pelzan::testsupport::wait_until_true([&] { return !f.sink->seen().empty(); }));
  f.sink->cancelled = true;
  f.advance(200ms);
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.get().error(), "POLISH_CANCELLED");
  EXPECT_TRUE(raw.await_close());
}

TEST(StreamCall, AnAbandonedCallStopsItsTransfer) {
  StreamedCall f;
  RawHttpServer raw({{kSseHead + delta("a"), false}, {"", true}});
  core::CancelSource abandon;
  auto c = f.client(raw.base());
  c.cancel = abandon.token();
  auto r = f.start(c);
  ASSERT_TRUE(raw.await_requests(1));
  abandon.cancel();
  EXPECT_TRUE(raw.await_close());
  f.advance(200ms);
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(r.get());
}

}  // namespace
}  // namespace pelzan::llm
