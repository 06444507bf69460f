#include <gtest/gtest.h>

#include <thread>

#include "audio/recorder_segment.hpp"
#include "audio/fake_host.hpp"
#include "fakes.hpp"

namespace pelzan::audio {
namespace {

using testing::FakeRecogniser;

// A fake clock that counts the waits begun on it, so a test knows that a sleeper has taken its
// next deadline before it moves time on.
class CountingClock final : public core::Clock {
 public:
  core::SteadyTime now() const override { return fake.now(); }
  core::WallTime wall_now() const override { return fake.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::SteadyTime deadline,
                  const std::function<bool()>& wake) const override {
    {
      std::lock_guard g(mutex_);
      ++waits_;
      changed_.notify_all();
    }
    return fake.wait_until(lock, cv, deadline, wake);
  }
  bool await_waits(int n) const {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(10), [&] { return waits_ >= n; });
  }
  core::FakeClock fake;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int waits_ = 0;
};

TEST(RecorderTranscribeSegment, AppendsTrimmedTextOrFailsWithItsCode) {
  struct Case {
    const char* name;
    std::expected<bool, std::string> exists;
    std::optional<std::string> answer;  // nothing: recognition fails
    std::string transcript_before;
    std::optional<std::string> error;
    std::string transcript_after;
    bool samples_emptied;
  };
  const std::vector<Case> cases = {
      {"first text", true, "  hello world \n", "", std::nullopt, "hello world", true},
      {"after earlier text", true, "again", "before", std::nullopt, "before\n\nagain", true},
      {"blank text adds nothing", true, " \t ", "before", std::nullopt, "before", true},
      {"record gone", false, "x", "before", "RECORDER_ASR_FAILED", "before", false},
      {"store error passes through", std::unexpected(std::string("RECORDER_INVALID_ID")), "x", "", "RECORDER_INVALID_ID",
       "", false},
      {"recognition fails", true, std::nullopt, "before", "RECORDER_ASR_FAILED", "before", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recogniser = std::make_shared<FakeRecogniser>();
    recogniser->answer = c.answer;
    recogniser->fail = !c.answer;
    std::vector<std::string> asked;
    RecorderSegmentServices services;
    services.recording_exists = [&](std::string_view id) {
      asked.emplace_back(id);
      return c.exists;
    };
    services.recogniser = recogniser;
    std::string transcript = c.transcript_before;
    std::vector<float> samples(1'600, 0.1f);
    auto r = recorder_transcribe_segment("rec-1", services, transcript, samples);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(recogniser->scenes, (std::vector<std::string>{"recorder"}));
    }
    EXPECT_EQ(transcript, c.transcript_after);
    EXPECT_EQ(samples.empty(), c.samples_emptied);
    EXPECT_EQ(asked, (std::vector<std::string>{"rec-1"}));
  }

  // No recognition services at all.
  auto down = std::make_shared<FakeRecogniser>();
  down->up = false;
  RecorderSegmentServices services{[](std::string_view) { return std::expected<bool, std::string>(true); }, nullptr,
                                   down};
  std::string transcript;
  std::vector<float> samples(10);
  EXPECT_EQ(recorder_transcribe_segment("rec-1", services, transcript, samples).error(), "RECORDER_ASR_FAILED");
  EXPECT_TRUE(down->lengths.empty());
}

struct Silence final : VadModel {
  VadResult push_frame(std::span<const float>) override { return std::optional<std::span<const float>>{}; }
  void reset() override {}
};

TEST(RecorderTranscribeSegment, WaitsWhileADictationRecords) {
  auto host = std::make_shared<fake::FakeHost>();
  host->set_default(host->add_device(fake::DeviceSetup{}));
  CaptureEnvironment env;
  env.host = host;
  env.preferred_microphone = [] { return std::string(); };
  env.loop = [](CaptureLoopContext& ctx) -> std::optional<std::uint64_t> {
    while (auto c = ctx.commands.recv())
      if (std::holds_alternative<CaptureShutdown>(*c)) break;
    return std::nullopt;
  };
  auto slot = std::make_shared<CaptureSlot>();
  {
    auto g = slot->lock();
    (*g)->emplace(AudioCapture::with_vad(std::move(env), std::make_unique<Silence>()));
    ASSERT_TRUE((**g)->open());
    ASSERT_TRUE((**g)->start("s"));
    ASSERT_TRUE((**g)->recording());
  }
  auto recogniser = std::make_shared<FakeRecogniser>();
  auto clock = std::make_shared<CountingClock>();
  RecorderSegmentServices services{[](std::string_view) { return std::expected<bool, std::string>(true); }, slot,
                                   recogniser, clock};
  std::string transcript;
  std::vector<float> samples(100, 0.1f);
  std::expected<void, std::string> result;
  std::thread segment([&] { result = recorder_transcribe_segment("rec-1", services, transcript, samples); });
  ASSERT_TRUE(clock->await_waits(1));
  clock->fake.advance(core::Millis{100});
  ASSERT_TRUE(clock->await_waits(2));  // still recording: it sleeps again
  {
    std::lock_guard g(recogniser->mutex);
    EXPECT_TRUE(recogniser->lengths.empty());
  }
  (**slot->lock())->set_recording(false);
  clock->fake.advance(core::Millis{100});
  segment.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(recogniser->lengths, (std::vector<std::size_t>{100}));
  EXPECT_EQ(transcript, "n100");
  slot->lock().value()->reset();
}

}  // namespace
}  // namespace pelzan::audio
