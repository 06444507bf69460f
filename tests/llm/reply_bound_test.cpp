// The provider against model servers that answer too much: it reads at most the reply bound,
// stops the request there and holds no more than a few times the bound meanwhile; a call whose
// caller gave up reads nothing more of what is queued.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "llm/openai_client.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "support/generated_http_server.hpp"
#include "support/peak_memory.hpp"
#include "support/wait.hpp"

namespace pelzan::llm {
namespace {

using testsupport::GeneratedHttpServer;
using namespace std::chrono_literals;

// Counts what it is handed, without keeping it; may be made slow.
class CountingSink final : public StreamSink {
 public:
  void on_text(std::string_view text) override {
    calls.fetch_add(1);
    longest.store(std::max(longest.load(), text.size()));
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  bool is_cancelled() const override { return false; }
  std::atomic<int> calls{0};
  std::atomic<std::size_t> longest{0};
  std::chrono::milliseconds delay{0};
};

// A provider on its own runtime and virtual clock, whose answers go to a counting sink.
struct BoundedCall {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::Runtime runtime{core::Runtime::Options{2, 4, clock}};
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();

  LlmClient client(const std::string& base) { return testing::openai_client(runtime, base); }
  ~BoundedCall() { runtime.shutdown(); }
};

constexpr std::uint64_t kBound = config::kMaxReplyBytes;

TEST(ReplyBound, OversizedAnswersStopAtTheBoundAndHoldAFewTimesIt) {
  const std::string too_large_json = "解析响应失败: response body too large (over 8388608 bytes)";
  const std::string too_large_stream = "请求失败: 流式响应中断 (response body too large)";
  for (const auto& answer : testsupport::oversized_answers()) {
    // Each answer both ways: the plain completion, and the streamed one (an answer that is not
    // an event stream takes its JSON reading).
    for (const bool streaming : {false, true}) {
      SCOPED_TRACE(answer.name + (streaming ? ", streamed call" : ", plain call"));
      BoundedCall f;
      GeneratedHttpServer server(answer.head, answer.body);
      const LlmClient c = f.client(server.base());
      ASSERT_TRUE(testsupport::reset_peak_resident());
      const std::uint64_t before = testsupport::resident_bytes().value_or(0);
      const LlmResult r = streaming ? llm_complete_streaming(c, "hi", f.sink, StreamTimeouts{30s, 20s}) : llm_complete(c, "hi");
      const std::uint64_t peak = testsupport::peak_resident_bytes().value_or(0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), streaming && answer.streamed ? too_large_stream : too_large_json);
      // The request was stopped, not read to its end.
      EXPECT_TRUE(server.await_hang_up());
      EXPECT_LE(f.sink->longest.load(), kBound);
      const std::uint64_t grown = peak > before ? peak - before : 0;
      std::printf("[ reply bound ] %s, %s: peak grew by %.1f MiB (bound %.1f MiB), the server sent %.1f MiB\n",
                  answer.name.c_str(), streaming ? "streamed call" : "plain call", grown / 1048576.0, kBound / 1048576.0,
                  server.bytes_sent() / 1048576.0);
      if (testsupport::memory_measurable()) {
        EXPECT_LT(grown, 4 * kBound);
      }
    }
  }
}

// A reader slower than the server lets the queue fill; once the caller gives up, the call ends
// at the next event instead of handing the queued rest to the sink.
TEST(ReplyBound, AnAbandonedStreamReadsNothingOfWhatIsQueued) {
  BoundedCall f;
  f.sink->delay = 2ms;
  auto answers = testsupport::oversized_answers();
  GeneratedHttpServer server(answers[2].head, answers[2].body);  // the endless event stream
  core::CancelSource abandon;
  LlmClient c = f.client(server.base());
  c.cancel = abandon.token();
  auto call = std::async(std::launch::async, [&] { return llm_complete_streaming(c, "hi", f.sink, StreamTimeouts{30s, 20s}); });
  (void)pelzan::testsupport::wait_until_true([&] { return f.sink->calls.load() >= 20; });
  ASSERT_GE(f.sink->calls.load(), 20);
  abandon.cancel();
  const int at_cancel = f.sink->calls.load();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  EXPECT_LE(f.sink->calls.load(), at_cancel + 1);
  EXPECT_TRUE(server.await_hang_up());
}

}  // namespace
}  // namespace pelzan::llm
