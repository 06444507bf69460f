// The microphone level test in virtual time (levels, the -90 dB floor, the 20 s limit, stop,
// stream errors, refusals) and the low-latency mode around it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/fake_host.hpp"
#include "audio/mic_test.hpp"
#include "support.hpp"

namespace pelzan::audio {
namespace {

using fake::DeviceSetup;
using fake::FakeHost;
using testing::LogLines;
using testing::LoopLog;
using testing::QuietVad;
using namespace std::chrono_literals;

struct MicRig {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(clock);
  std::shared_ptr<fake::RecordingEmitter> events = std::make_shared<fake::RecordingEmitter>();
  std::shared_ptr<LevelTestRegistry> tests = std::make_shared<LevelTestRegistry>();
  std::shared_ptr<LoopLog> loop = std::make_shared<LoopLog>();
  std::shared_ptr<fake::FakeDevice> mic;
  std::shared_ptr<CaptureSlot> slot_held = std::make_shared<CaptureSlot>();
  CaptureSlot& slot = *slot_held;
  bool recorder_busy = false;
  bool low_latency = false;

  MicRig() {
    mic = host->add_device(DeviceSetup{.name = std::string("Desk Mic")});
    host->set_default(mic);
  }
  ~MicRig() {
    tests->stop_and_wait();
    if (auto s = slot.lock_ignoring_poison(); s->has_value()) (*s)->close_microphone();
  }
  MicrophoneServices services() {
    MicrophoneServices s;
    s.host = host;
    s.events = events;
    s.clock = clock;
    s.capture = slot_held;
    s.level_tests = tests;
    s.recorder_holds_microphone = [this] { return recorder_busy; };
    s.low_latency_preroll = [this] { return low_latency; };
    s.preferred_microphone = [] { return std::string(); };
    return s;
  }
  std::expected<records::MicLevelTestStarted, std::string> start() { return start_mic_level_test(services()); }
  // A capture in the slot (its own clock is the real one: its loop is scripted).
  void add_capture() {
    CaptureEnvironment e;
    e.host = host;
    e.events = events;
    e.loop = testing::scripted_loop(loop);
    e.preferred_microphone = [] { return std::string(); };
    e.level_tests = tests;
    slot.lock_ignoring_poison()->emplace(AudioCapture::with_vad(std::move(e), std::make_unique<QuietVad>()));
  }
  AudioCapture& capture() { return *slot.lock_ignoring_poison().get(); }

  // One poll: wait until the test thread sleeps, then let 50 ms pass.
  void poll() {
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(50ms);
  }
  nlohmann::json sample(std::size_t n) {
    EXPECT_TRUE(events->wait_for(kMicLevelTestEvent, n, 5s));
    return nlohmann::json::parse(events->named(kMicLevelTestEvent).at(n - 1).payload);
  }
  nlohmann::json ended(std::size_t n = 1) {
    EXPECT_TRUE(events->wait_for(kMicLevelTestEndedEvent, n, 5s));
    return nlohmann::json::parse(events->named(kMicLevelTestEndedEvent).at(n - 1).payload);
  }
};

TEST(MicLevelTest, ReportsLevelsEveryPollWithAFloorOfMinus90) {
  MicRig rig;
  LogLines log("pelzan::audio::devices");
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_text(*started), R"({"testId":1,"device":"Desk Mic","fellBack":false,"maxSecs":20})");
  EXPECT_TRUE(log.has("[MicTest] started on Desk Mic (fell_back: false)"));
  auto stream = rig.mic->streams().at(0);

  stream->feed_f32(fake::square_wave(480, 32));  // full scale
  rig.poll();
  auto s = rig.sample(1);
  EXPECT_EQ(s.dump(), R"({"peak":1.0,"rms":1.0,"rmsDb":0.0,"testId":1})");
  EXPECT_EQ(rig.events->named(kMicLevelTestEvent).at(0).payload, R"({"testId":1,"rms":1.0,"peak":1.0,"rmsDb":0.0})");

  rig.poll();  // nothing arrived since the last poll
  s = rig.sample(2);
  EXPECT_EQ(s["rms"], 0.0);
  EXPECT_EQ(s["peak"], 0.0);
  EXPECT_EQ(s["rmsDb"], -90.0);

  // Float input above 1 is reported as 1; the loudest buffer between two polls wins.
  stream->feed_f32(std::vector<float>(160, 0.01f));
  stream->feed_f32(std::vector<float>(160, 3.0f));
  stream->feed_f32(std::vector<float>(160, 0.1f));
  rig.poll();
  s = rig.sample(3);
  EXPECT_EQ(s["rms"], 1.0);
  EXPECT_EQ(s["peak"], 1.0);

  stream->feed_f32(std::vector<float>(160, 0.001f));  // -60 dB
  rig.poll();
  EXPECT_NEAR(rig.sample(4)["rmsDb"].get<double>(), -60.0, 1e-3);
  EXPECT_EQ(level_db(1e-6f), -90.0f);
}

TEST(MicLevelTest, EndsAtTheFirstPollAfterTwentySeconds) {
  MicRig rig;
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(19'950ms);  // whole seconds 19: one more sample
  rig.sample(1);
  rig.poll();
  EXPECT_EQ(rig.ended().dump(), R"({"reason":"timeout","testId":1})");
  EXPECT_EQ(rig.events->named(kMicLevelTestEvent).size(), 1u);
  EXPECT_TRUE(rig.mic->streams().at(0)->wait_closed(5s));
}

TEST(MicLevelTest, StopsOnRequestOnAStreamErrorOrForASecondTest) {
  MicRig rig;
  auto first = rig.start();
  ASSERT_TRUE(first);
  auto second = rig.start();  // stops the first, with waiting
  ASSERT_TRUE(second);
  EXPECT_EQ(second->test_id, 2u);
  EXPECT_EQ(rig.ended(1).dump(), R"({"reason":"stopped","testId":1})");

  rig.mic->streams().at(1)->inject_error("unplugged");
  rig.poll();
  EXPECT_EQ(rig.ended(2).dump(), R"({"reason":"error","testId":2})");

  ASSERT_TRUE(rig.start());
  stop_mic_level_test(rig.services());
  EXPECT_EQ(rig.ended(3).dump(), R"({"reason":"stopped","testId":3})");
  EXPECT_FALSE(rig.tests->running());
}

TEST(MicLevelTest, RefusesWhileTheMicrophoneIsBusyAndNamesOpenFailures) {
  MicRig rig;
  rig.recorder_busy = true;
  EXPECT_EQ(rig.start().error(), "RECORDER_MIC_BUSY");
  rig.recorder_busy = false;

  rig.add_capture();
  ASSERT_TRUE(rig.capture().open());
  ASSERT_TRUE(rig.capture().start("scene"));
  EXPECT_EQ(rig.start().error(), "RECORDER_MIC_BUSY");
  EXPECT_TRUE(rig.capture().worker_running());

  // The idle low-latency microphone is released for the test.
  rig.capture().set_recording(false);
  ASSERT_TRUE(rig.start());
  EXPECT_FALSE(rig.capture().has_worker());
  rig.tests->stop_and_wait();

  rig.mic->update([](DeviceSetup& d) { d.default_config = std::unexpected(std::string("no config")); });
  EXPECT_EQ(rig.start().error(), "Failed to open microphone: no config");
  rig.mic->update([](DeviceSetup& d) { d.default_config = StreamConfig{1, 16'000, SampleFormat::U8}; });
  EXPECT_EQ(rig.start().error(), "Failed to open microphone: Unsupported sample format: U8");
  rig.host->set_default(nullptr);
  EXPECT_EQ(rig.start().error(), "No input device found");

  rig.slot.set_poisoned(true);
  EXPECT_EQ(rig.start().error(), "poisoned lock: another task failed inside");
  rig.slot.set_poisoned(false);
}

TEST(LowLatencyMode, KeepsTheIdleMicrophoneOpenOnlyWhenNothingElseHoldsIt) {
  MicRig rig;
  apply_low_latency_mode(rig.services());  // no capture yet: nothing
  rig.add_capture();

  rig.low_latency = true;
  rig.recorder_busy = true;
  apply_low_latency_mode(rig.services());
  EXPECT_FALSE(rig.capture().has_worker());
  rig.recorder_busy = false;

  LogLines log("pelzan");
  apply_low_latency_mode(rig.services());
  EXPECT_TRUE(rig.capture().worker_running());
  EXPECT_TRUE(rig.capture().preroll_enabled()->load());
  EXPECT_TRUE(log.has("[Capture] 低延迟: microphone kept open for pre-roll"));

  // A level test and the low-latency microphone never run together.
  ASSERT_TRUE(rig.start());
  EXPECT_FALSE(rig.capture().has_worker());
  apply_low_latency_mode(rig.services());
  EXPECT_FALSE(rig.capture().has_worker());
  stop_mic_level_test(rig.services());  // re-applies the mode: open again
  EXPECT_TRUE(rig.capture().worker_running());

  // Off: released when idle, kept during a recording.
  rig.low_latency = false;
  ASSERT_TRUE(rig.capture().start("s"));
  apply_low_latency_mode(rig.services());
  EXPECT_TRUE(rig.capture().worker_running());
  EXPECT_FALSE(rig.capture().preroll_enabled()->load());
  rig.capture().set_recording(false);
  // A press the key watch told of still needs it: it stays for that press.
  auto services = rig.services();
  services.press_needs_microphone = [] { return true; };
  apply_low_latency_mode(services);
  EXPECT_TRUE(rig.capture().worker_running());
  apply_low_latency_mode(rig.services());
  EXPECT_FALSE(rig.capture().has_worker());
  EXPECT_TRUE(log.has("[Capture] 低延迟 off: idle microphone released"));

  rig.low_latency = true;
  rig.host->set_default(nullptr);
  apply_low_latency_mode(rig.services());
  EXPECT_TRUE(log.has("[Capture] 低延迟: could not open microphone: No input device found"));
}

}  // namespace
}  // namespace pelzan::audio
