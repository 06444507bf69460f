// The streamed polish's sink and the progress forwarding, on the headless framework.
#include "polish/progress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <thread>

#include "framework/testing/harness.hpp"
#include "state/session.hpp"
#include "support/log_capture.hpp"

namespace pelzan::polish {
namespace {

using framework::testing::Harness;
using nlohmann::json;
using namespace std::chrono_literals;

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::session::reset_session_values_for_tests();
    auto h = Harness::start();
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
  }
  void TearDown() override { state::session::reset_session_values_for_tests(); }

  std::vector<json> deltas() {
    harness->flush();
    std::vector<json> out;
    for (const auto& e : harness->events_named(kPolishStreamDeltaEvent)) {
      EXPECT_EQ(e.target, framework::EventTarget::window("float-panel"));
      out.push_back(json::parse(e.payload));
    }
    return out;
  }
  std::unique_ptr<Harness> harness;
};

TEST_F(SinkTest, ThrottlesSkipsRepeatsAndEmitsToThePanelOnly) {
  state::session::begin_polish_session(7);
  auto sink = std::make_shared<PolishStreamSink>(harness->app(), 7, false, false);
  testsupport::LogCapture logs("pelzan::commands::llm");
  sink->on_text("Hel");
  harness->clock().advance(30ms);
  sink->on_text("Hello");  // within 60 ms: dropped
  harness->clock().advance(40ms);
  sink->on_text("Hello");
  harness->clock().advance(70ms);
  sink->on_text("Hello```");  // same display text
  auto got = deltas();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"id":7,"text":"Hel"})");
  EXPECT_EQ(got[1]["text"], "Hello");
  std::size_t timing = 0;
  for (const auto& t : logs.texts()) timing += t.starts_with("[voice-timing] session=7 event=polish_first_text at_ms=");
  EXPECT_EQ(timing, 1u);
}

TEST_F(SinkTest, OlderSessionsCancelledRequestsAndPoisonedLocksEmitNothing) {
  state::session::begin_polish_session(3);
  auto old_sink = std::make_shared<PolishStreamSink>(harness->app(), 2, false, false);
  old_sink->on_text("old");
  EXPECT_FALSE(old_sink->is_cancelled());

  auto sink = std::make_shared<PolishStreamSink>(harness->app(), 3, false, false);
  auto none = std::make_shared<PolishStreamSink>(harness->app(), 0, false, false);
  none->on_text("none");
  EXPECT_FALSE(none->is_cancelled());
  auto poisoned = std::make_shared<PolishStreamSink>(harness->app(), 3, false, false);
  poisoned->poison_for_tests();
  poisoned->on_text("poisoned");
  EXPECT_TRUE(deltas().empty());

  state::session::raise_polish_cancel_mark(3);
  EXPECT_TRUE(sink->is_cancelled());
  sink->on_text("late");
  EXPECT_TRUE(deltas().empty());
}

TEST_F(SinkTest, TraditionalOnlyWithHanCharactersAndStructuredDisplay) {
  state::session::begin_polish_session(5);
  auto sink = std::make_shared<PolishStreamSink>(harness->app(), 5, true, true);
  sink->on_text(R"({"segments":[{"text":"ok "},{"blank":{}}]})");
  harness->clock().advance(61ms);
  sink->on_text(R"({"segments":[{"text":"ok 简体"}]})");
  auto got = deltas();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["text"], "ok …");
  EXPECT_EQ(got[1]["text"], "ok 簡體");
}

// Once the stop token fired nothing more is emitted or logged, and the firing waits for an
// emission in progress: none comes after cancel() returned.
TEST_F(SinkTest, AFiredStopClosesTheSinkAndWaitsForADeltaInProgress) {
  state::session::begin_polish_session(4);
  core::CancelSource stop;
  auto sink = std::make_shared<PolishStreamSink>(harness->app(), 4, false, false, stop.token());
  testsupport::LogCapture logs("pelzan::commands::llm");
  std::atomic<bool> running{true};
  std::thread writer([&] {
    for (int i = 0; running; ++i) {
      sink->on_text("text " + std::to_string(i));
      harness->clock().advance(61ms);
    }
  });
  while (deltas().size() < 3) std::this_thread::sleep_for(1ms);
  stop.cancel();
  const std::size_t at_stop = harness->events_named(kPolishStreamDeltaEvent).size();
  const std::size_t logged = logs.texts().size();
  std::this_thread::sleep_for(20ms);
  running = false;
  writer.join();
  EXPECT_EQ(deltas().size(), at_stop);
  EXPECT_EQ(logs.texts().size(), logged);
  EXPECT_FALSE(sink->is_cancelled());  // the session's own cancel mark is another matter

  // A sink made with a token that already fired never emits.
  auto late = std::make_shared<PolishStreamSink>(harness->app(), 4, false, false, stop.token());
  late->on_text("late");
  EXPECT_EQ(deltas().size(), at_stop);
}

TEST(ProgressRecords, OptionalMembersAndNonFiniteValues) {
  llm::LlmProgress p;
  p.stage = llm::LlmStage::Complete;
  p.current = 3;
  p.total = 4;
  p.percentage = 75;
  EXPECT_EQ(llm_progress_json(p), R"({"stage":"complete","current":3,"total":4,"percentage":75})");
  p.tokens_per_sec = 1.5;
  p.elapsed_secs = std::nan("");
  EXPECT_EQ(llm_progress_json(p),
            R"({"stage":"complete","current":3,"total":4,"percentage":75,"tokensPerSec":1.5,"elapsedSecs":null})");
}

TEST_F(SinkTest, ForwarderCountsEmitsInOrderAndEndsWithTheLastSender) {
  testsupport::LogCapture logs("pelzan::commands::llm");
  {
    auto ch = ProgressChannel::make(16);
    ch.sender.reset();
    EXPECT_EQ(forward_llm_progress(harness->app(), std::move(ch.receiver)), 0u);
    harness->flush();
    EXPECT_TRUE(harness->events_named(kLlmProgressEvent).empty());
    EXPECT_EQ(logs.count("[LLM Progress Forward] 转发任务已启动，等待进度事件..."), 1u);
    EXPECT_EQ(logs.count("[LLM] Progress forwarding task completed, total events sent: 0"), 1u);
  }
  auto ch = ProgressChannel::make(2);  // a full channel makes the sender wait, nothing is lost
  std::thread producer([sender = std::move(ch.sender)]() mutable {
    for (std::uint32_t i = 1; i <= 3; ++i) {
      llm::LlmProgress p;
      p.stage = i == 3 ? llm::LlmStage::Complete : llm::LlmStage::Generating;
      p.current = i;
      sender->send(p);
    }
    sender.reset();
  });
  EXPECT_EQ(forward_llm_progress(harness->app(), std::move(ch.receiver)), 3u);
  producer.join();
  harness->flush();
  auto events = harness->events_named(kLlmProgressEvent);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(events[i].payload)["current"], i + 1);
  EXPECT_EQ(json::parse(events[2].payload)["stage"], "complete");
  EXPECT_TRUE(logs.contains("[LLM Progress Forward] #3: stage=Complete, current=3, total=0, percentage=0%"));
}

}  // namespace
}  // namespace pelzan::polish
