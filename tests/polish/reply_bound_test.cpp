// The polish command against model servers that answer too much or never stop: the command
// answers by itself, long before its deadline, and a polish dropped at its deadline sends no
// delta to the floating panel and writes no log line after its POLISH_TIMEOUT answer.
#include <gtest/gtest.h>

#include "config/http_client.hpp"
#include "fixture.hpp"
#include "polish/blanks_commands.hpp"
#include "polish/progress.hpp"
#include "support/generated_http_server.hpp"
#include "support/keep_alive_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"

namespace pelzan::polish::testing {
namespace {

using testsupport::GeneratedHttpServer;

testsupport::LogCapture& polish_logs = testsupport::process_log_capture(
    {"pelzan::commands::llm", "pelzan::commands::blanks", "pelzan::llm::providers::openai_compatible"});

class ReplyBound : public PolishFixture {
 protected:
  // The command's answer, with the log position and the number of deltas at the moment it came.
  struct Answered {
    std::expected<std::string, std::string> result;
    std::size_t log_mark = 0;
    std::size_t deltas = 0;
  };
  std::future<Answered> command(const std::string& mode, std::optional<std::uint64_t> stream) {
    PolishWithBlanksArgs a{"s1", "这是原话", std::string("Polish this."), mode, std::nullopt, stream};
    return std::async(std::launch::async, [this, a] {
      auto r = polish_with_blanks_command(harness->app(), services, performance, a);
      return Answered{std::move(r), polish_logs.mark(), delta_count()};
    });
  }
  std::size_t delta_count() const { return harness->events_named(std::string(kPolishStreamDeltaEvent)).size(); }
};

// The bound stops each answer early, and the command answers the provider's error without any
// virtual time passing, so well within its deadline; the front end then delivers the recognised
// text. The front end's compact road and, for the event streams, the streamed road.
TEST_F(ReplyBound, OversizedAnswersEndThePolishWithTheProvidersError) {
  const std::string too_large_json = "解析响应失败: response body too large (over 8388608 bytes)";
  const std::string too_large_stream = "请求失败: 流式响应中断 (response body too large)";
  std::uint64_t seq = 0;
  for (const auto& answer : testsupport::oversized_answers()) {
    std::vector<std::pair<std::string, std::string>> roads = {{"compact", too_large_json}};
    if (answer.streamed) roads.emplace_back("full", too_large_stream);
    for (const auto& [mode, want] : roads) {
      SCOPED_TRACE(answer.name + " in mode " + mode);
      GeneratedHttpServer server(answer.head, answer.body);
      configure(server.base() + "/v1");
      state::session::begin_polish_session(++seq);
      ASSERT_TRUE(testsupport::reset_peak_resident());
      const std::uint64_t before = testsupport::resident_bytes().value_or(0);
      auto f = command(mode, seq);
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      const std::uint64_t peak = testsupport::peak_resident_bytes().value_or(0);
      auto r = f.get().result;
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), want);
      EXPECT_TRUE(server.await_hang_up());
      const std::uint64_t grown = peak > before ? peak - before : 0;
      std::printf("[ reply bound ] polish, %s, mode %s: peak grew by %.1f MiB\n", answer.name.c_str(), mode.c_str(),
                  grown / 1048576.0);
      if (testsupport::memory_measurable()) {
        EXPECT_LT(grown, 4 * config::kMaxReplyBytes);
      }
    }
  }
}

// A model server whose answer runs 10 MB past its Content-Length, on a connection it keeps open:
// what is left of it never becomes the answer of a later polish. Ten rounds of one spoilt answer
// followed by a normal one; each normal one reaches the polish whole. The overrun is written with
// the answer, so it is there when the client reads the answer's end (an overrun that comes only
// after the next request went out is the test below).
TEST_F(ReplyBound, AnAnswerPastItsLengthSpoilsNoLaterPolish) {
  using Server = testsupport::KeepAliveHttpServer;
  std::string framed = testsupport::FakeLlmServer::answer("旧的答案");
  ASSERT_LT(framed.size(), 100u);
  framed.resize(100, ' ');  // JSON allows the blanks after the value
  const std::string ten_mb(10'000'000, 'a');
  std::atomic<bool> spoil{false};
  Server server([&](int) -> std::vector<Server::Step> {
    if (spoil) {
      return {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n" + framed + ten_mb}};
    }
    return {{Server::answer(testsupport::FakeLlmServer::answer("今天天气很好。"), "application/json")}};
  });
  configure(server.base() + "/v1");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    spoil = true;
    (void)polish(request("今天天气很好"));  // what it made of the spoilt answer is not at stake here
    spoil = false;
    auto next = polish(request("今天天气很好"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->success) << next->note.value_or("");
    EXPECT_EQ(next->text, "今天天气很好。");
  }
}

// A model server whose answer runs past its Content-Length on a connection it keeps open, the
// extra bytes arriving 50 ms after the next polish went out: that polish reaches the server once
// and answers the provider's error (the front end then delivers the recognised text); the polish
// after it gets its answer whole.
TEST_F(ReplyBound, APolishThatMetTheRestOfAnEarlierAnswerArrivesOnceAndFails) {
  using Server = testsupport::KeepAliveHttpServer;
  for (const std::size_t overrun : {std::size_t{1}, std::size_t{1024}}) {
    SCOPED_TRACE(std::to_string(overrun) + " extra bytes");
    Server server([&](int request) -> std::vector<Server::Step> {
      const std::string answer =
          Server::answer(testsupport::FakeLlmServer::answer("今天天气很好。"), "application/json");
      if (request == 0) return {{answer}, {.pause = 50ms, .after_next_request = true}, {std::string(overrun, 'z')}};
      return {{answer}};
    });
    configure(server.base() + "/v1");
    auto first = polish(request("今天天气很好"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->success) << first->note.value_or("");

    auto spoilt = polish(request("今天天气很好"));
    ASSERT_FALSE(spoilt) << spoilt->text;
    EXPECT_EQ(spoilt.error(), "请求失败: Weird server reply: Received HTTP/0.9 when not allowed");
    ASSERT_TRUE(server.await_answers(2));
    EXPECT_EQ(server.requests().size(), 2u);

    auto next = polish(request("今天天气很好"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->success) << next->note.value_or("");
    EXPECT_EQ(next->text, "今天天气很好。");
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

// A stream that goes on past the deadline: at POLISH_TIMEOUT the request is stopped, and neither
// a delta nor a log line of the polish follows, even while virtual time goes on.
TEST_F(ReplyBound, AtTheDeadlineTheStreamEndsAndNothingFollowsTheTimeout) {
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"字\"}}]}\n\n";
  GeneratedHttpServer server(GeneratedHttpServer::head("text/event-stream"), [event](std::uint64_t) {
    std::this_thread::sleep_for(1ms);
    std::string piece;
    while (piece.size() < 2048) piece += event;
    return piece;
  });
  configure(server.base() + "/v1");
  state::session::begin_polish_session(9);
  auto f = command("full", 9);
  ASSERT_TRUE(server.await_requests(1));
  advance(4600ms, 100ms);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto answered = f.get();
  ASSERT_FALSE(answered.result);
  EXPECT_EQ(answered.result.error(), "POLISH_TIMEOUT");
  EXPECT_GT(answered.deltas, 0u);  // the stream was shown while it ran
  EXPECT_TRUE(server.await_hang_up());
  advance(1000ms, 100ms);
  std::this_thread::sleep_for(200ms);
  harness->flush();
  EXPECT_EQ(delta_count(), answered.deltas);
  std::vector<std::string> late;
  for (const auto* target : {"pelzan::commands::llm", "pelzan::commands::blanks", "pelzan::llm::providers::openai_compatible"})
    for (auto& line : polish_logs.since(answered.log_mark, target)) late.push_back(std::move(line));
  EXPECT_TRUE(late.empty()) << late.front();
}

}  // namespace
}  // namespace pelzan::polish::testing
