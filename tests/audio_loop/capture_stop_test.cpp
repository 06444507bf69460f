// The capture object's side of a stop against the real capture loop on a fake microphone.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/capture_loop.hpp"
#include "audio/fake_host.hpp"
#include "fakes.hpp"
#include "log_lines.hpp"

namespace pelzan::audio {
namespace {

using testing::Gate;
using testing::LogLines;

struct AllSpeech final : VadModel {
  VadResult push_frame(std::span<const float> samples) override { return std::optional(samples); }
  void reset() override {}
};

struct CaptureRig {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<fake::FakeDevice> mic = host->add_device(fake::DeviceSetup{});
  std::shared_ptr<fake::RecordingEmitter> events = std::make_shared<fake::RecordingEmitter>();
  Gate start_gate;  // the streaming switch blocks on it: a loop that is stuck inside a command
  std::optional<AudioCapture> capture;

  CaptureRig() {
    host->set_default(mic);
    LoopServices services;
    services.streaming_switch = [this] {
      start_gate.pass();
      return std::optional<bool>(false);
    };
    CaptureEnvironment env;
    env.host = host;
    env.events = events;
    env.clock = clock;
    env.loop = make_vad_capture_loop(std::move(services));
    env.preferred_microphone = [] { return std::string(); };
    capture.emplace(AudioCapture::with_vad(std::move(env), std::make_unique<AllSpeech>()));
  }
  ~CaptureRig() {
    start_gate.open();
    capture.reset();
  }
  std::future<std::expected<std::vector<float>, std::string>> stop_async() {
    return std::async(std::launch::async, [this] { return request_capture_stop(*capture, *clock); });
  }
};

TEST(RequestCaptureStop, WithoutAMicrophoneWorkerAnswersNoSamples) {
  CaptureRig rig;
  auto samples = request_capture_stop(*rig.capture, *rig.clock);
  ASSERT_TRUE(samples);
  EXPECT_TRUE(samples->empty());
  EXPECT_FALSE((*rig.capture->recording_draft()->lock())->failure);
}

TEST(RequestCaptureStop, AStopToASilentMicrophoneEndsWithTheLoopAsAMicrophoneFailure) {
  CaptureRig rig;
  ASSERT_TRUE(rig.capture->open());
  ASSERT_TRUE(rig.capture->start("s"));
  LogLines log("pelzan::audio::capture");
  auto stopped = rig.stop_async();
  // The loop waits 5 s for audio, the stopper 45 s for its answer.
  ASSERT_TRUE(rig.clock->await_waiters(2));
  rig.clock->advance(core::Millis{5'000});
  // The loop ended with the Stop unread: the stopper hears of it at once, not after 45 s.
  const bool answered = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) rig.clock->advance(core::Millis{40'000});
  auto result = stopped.get();
  EXPECT_TRUE(answered);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "receiving on a closed channel");
  EXPECT_EQ((*rig.capture->recording_draft()->lock())->failure, CaptureFailure::Microphone);
  EXPECT_TRUE(log.has("Audio stream timeout after 5000ms - stream may be dead"));
  EXPECT_FALSE(rig.capture->worker_given_up()->load());
}

TEST(RequestCaptureStop, AStopNotAnsweredInFortyFiveSecondsGivesTheWorkerUp) {
  CaptureRig rig;
  rig.start_gate.close();
  ASSERT_TRUE(rig.capture->open());
  ASSERT_TRUE(rig.capture->start("s"));
  auto stream = rig.mic->wait_stream(1, std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  LogLines log("pelzan::audio::capture");
  std::vector<float> frame(512, 0.2f);
  ASSERT_TRUE(stream->feed_f32(frame));  // the loop takes the Start after this chunk and sticks in it
  ASSERT_TRUE(rig.start_gate.await_waiter());
  auto stopped = rig.stop_async();
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(core::Millis{44'999});
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(core::Millis{1});
  auto result = stopped.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "timed out waiting on channel");
  EXPECT_TRUE(rig.capture->worker_given_up()->load());
  EXPECT_EQ((*rig.capture->recording_draft()->lock())->failure, CaptureFailure::Timeout);
  // The loop, once free, finds the Stop and ends without answering it.
  rig.start_gate.open();
  EXPECT_TRUE(log.wait("[Capture] stop was answered without this worker; ending it"));
}

}  // namespace
}  // namespace pelzan::audio
