// The capture object and its microphone worker over the fake host: conversion of every sample
// format, the pause marker, the start reply and its error texts, reusing and reopening the
// microphone, the end of the audio, and the time limit on a hung back end.
#include <gtest/gtest.h>

#include <future>

#include "audio/capture.hpp"
#include "audio/fake_host.hpp"
#include "audio/mic_test.hpp"
#include "config/paths.hpp"
#include "support.hpp"

namespace pelzan::audio {
namespace {

using fake::DeviceSetup;
using fake::FakeHost;
using testing::LogLines;
using testing::LoopLog;
using testing::QuietVad;
using namespace std::chrono_literals;

TEST(MixToMono, ScalesEveryFormatAndAveragesChannels) {
  struct Case {
    const char* what;
    SampleFormat format;
    std::vector<std::int16_t> i16;
    std::vector<std::int32_t> i32;
    std::vector<float> f32;
    std::uint16_t channels;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"16-bit mono", SampleFormat::I16, {16384, -32768, 1}, {}, {}, 1, {0.5f, -1.0f, 1.0f / 32768.0f}},
      {"32-bit mono", SampleFormat::I32, {}, {1 << 30, -2147483647 - 1}, {}, 1, {0.5f, -1.0f}},
      {"float passes unclamped", SampleFormat::F32, {}, {}, {1.5f, -2.0f}, 1, {1.5f, -2.0f}},
      {"16-bit stereo, odd sample dropped", SampleFormat::I16, {16384, 0, -16384, -16384, 32767}, {}, {}, 2,
       {0.25f, -0.5f}},
      {"float, three channels", SampleFormat::F32, {}, {}, {0.3f, 0.6f, 0.9f, 3.0f, 0.0f, 0.0f}, 3, {0.6f, 1.0f}},
      {"zero channels count as one", SampleFormat::F32, {}, {}, {0.25f}, 0, {0.25f}},
  };
  std::vector<float> out{9.0f};
  for (const auto& c : cases) {
    InputData d{c.format, nullptr, 0};
    if (c.format == SampleFormat::I16) d = {c.format, c.i16.data(), c.i16.size()};
    if (c.format == SampleFormat::I32) d = {c.format, c.i32.data(), c.i32.size()};
    if (c.format == SampleFormat::F32) d = {c.format, c.f32.data(), c.f32.size()};
    mix_to_mono(d, c.channels, out);
    ASSERT_EQ(out.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << c.what << " #" << i;
  }
}

TEST(ChunkCallback, StampsChunksAndSendsOnePausedMarkerPerPause) {
  auto clock = std::make_shared<core::FakeClock>();
  core::Channel<AudioMessage> audio;
  auto paused = std::make_shared<std::atomic<bool>>(false);
  ASSERT_FALSE(make_chunk_callback(SampleFormat::U16, 1, audio, paused, clock));
  auto cb = *make_chunk_callback(SampleFormat::I16, 2, audio, paused, clock);

  const std::vector<std::int16_t> buf{16384, 16384, -32768, 0};
  InputData d{SampleFormat::I16, buf.data(), buf.size()};
  cb(d);
  paused->store(true);
  cb(d);
  cb(d);
  cb(d);
  paused->store(false);
  cb(d);
  paused->store(true);
  cb(d);

  std::vector<std::string> kinds;
  while (auto m = audio.try_recv()) {
    if (auto* c = std::get_if<AudioChunk>(&*m)) {
      kinds.push_back("chunk");
      EXPECT_EQ(c->samples, (std::vector<float>{0.5f, -0.5f}));
      EXPECT_EQ(c->arrival_ms, 1'700'000'000'000u);
    } else {
      kinds.push_back(std::holds_alternative<AudioPaused>(*m) ? "paused" : "error");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"chunk", "paused", "chunk", "paused"}));

  // A loop that has gone: the chunk is dropped, the callback goes on.
  audio.close();
  paused->store(false);
  cb(d);
}

// A Right Ctrl press right after a release comes while the stop's drain has the microphone
// paused: what is heard from the press on still goes out, behind the marker that ends the drain,
// and once the press is over a pause drops the audio again.
TEST(ChunkCallback, APressKeptDuringAPauseGetsItsAudioBehindTheMarker) {
  auto clock = std::make_shared<core::FakeClock>();
  core::Channel<AudioMessage> audio;
  auto paused = std::make_shared<std::atomic<bool>>(true);
  auto press = std::make_shared<PressKeeper>();
  auto cb = *make_chunk_callback(SampleFormat::I16, 1, audio, paused, clock, press);
  const std::vector<std::int16_t> buf{16384};
  InputData d{SampleFormat::I16, buf.data(), buf.size()};
  cb(d);  // the marker; no press yet: dropped
  press->pressed(1, clock->now(), clock->now());
  cb(d);
  cb(d);
  ASSERT_TRUE(press->came_to_nothing(1));
  cb(d);
  std::vector<std::string> kinds;
  while (auto m = audio.try_recv()) kinds.push_back(std::holds_alternative<AudioChunk>(*m) ? "chunk" : "paused");
  EXPECT_EQ(kinds, (std::vector<std::string>{"paused", "chunk", "chunk"}));
}

struct CaptureRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<fake::RecordingEmitter> events = std::make_shared<fake::RecordingEmitter>();
  std::shared_ptr<LoopLog> loop = std::make_shared<LoopLog>();
  std::shared_ptr<fake::FakeDevice> mic_a, mic_b;
  std::string preferred;
  std::shared_ptr<LevelTestRegistry> tests = std::make_shared<LevelTestRegistry>();

  CaptureRig() {
    mic_a = host->add_device(DeviceSetup{.name = std::string("Mic A")});
    mic_b = host->add_device(DeviceSetup{.name = std::string("Mic B"),
                                        .default_config = StreamConfig{2, 48'000, SampleFormat::I16}});
    host->set_default(mic_a);
  }
  CaptureEnvironment env(std::shared_ptr<const core::Clock> clock = core::system_clock()) {
    CaptureEnvironment e;
    e.host = host;
    e.events = events;
    e.clock = std::move(clock);
    e.loop = testing::scripted_loop(loop);
    e.preferred_microphone = [this] { return preferred; };
    e.level_tests = tests;
    return e;
  }
  AudioCapture capture(std::shared_ptr<const core::Clock> clock = core::system_clock()) {
    return AudioCapture::with_vad(env(std::move(clock)), std::make_unique<QuietVad>());
  }
  bool saw(const std::string& command) {
    return loop->wait([&] {
      return std::find(loop->commands.begin(), loop->commands.end(), command) != loop->commands.end();
    });
  }
};

TEST(AudioCaptureCreate, LoadsTheDetectorOrNamesTheFailure) {
  CaptureRig rig;
  auto missing = AudioCapture::create(rig.env(), "/nonexistent/silero.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to create SileroVad: ")) << missing.error();

  auto model = std::filesystem::path(PELZAN_SOURCE_DIR) / "resources/models/silero_vad_v6.2.1_16k.onnx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "the voice-activity model is not installed (scripts/setup)";
  auto made = AudioCapture::create(rig.env(), model);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->recording());
  EXPECT_FALSE(made->has_worker());
  EXPECT_TRUE(made->vad()->lock().value().get() != nullptr);
}

TEST(AudioCaptureOpen, EachFailingStepGivesItsMessage) {
  struct Case {
    std::function<void(DeviceSetup&)> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](DeviceSetup& s) { s.default_config = std::unexpected(std::string("no config")); },
       "Failed to fetch preferred config: no config"},
      {[](DeviceSetup& s) { s.default_config = StreamConfig{1, 16'000, SampleFormat::U16}; },
       "Unsupported sample format: U16"},
      {[](DeviceSetup& s) { s.default_config = StreamConfig{1, 16'000, SampleFormat::F64}; },
       "Unsupported sample format: F64"},
      {[](DeviceSetup& s) { s.build_error = "device busy"; }, "Failed to build input stream: device busy"},
      {[](DeviceSetup& s) { s.play_error = "permission denied"; }, "Failed to start microphone stream: permission denied"},
  };
  for (const auto& c : cases) {
    CaptureRig rig;
    rig.mic_a->update(c.fault);
    LogLines log("pelzan::audio::capture");
    auto capture = rig.capture();
    auto opened = capture.open();
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_TRUE(log.has(c.error));  // logged at error level by the worker
    EXPECT_FALSE(capture.has_worker());

    auto started = open_and_start_capture(capture, true, "scene");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Failed to open microphone: " + c.error);
    EXPECT_TRUE(started.error().discard);
  }

  CaptureRig rig;
  rig.host->set_default(nullptr);
  auto capture = rig.capture();
  EXPECT_EQ(capture.open().error(), "No input device found");
}

TEST(AudioCaptureOpen, ReusesTheRunningMicrophoneAndReopensOnlyWhenIdle) {
  CaptureRig rig;
  auto capture = rig.capture();
  EXPECT_TRUE(capture.start("scene"));  // never opened: succeeds and sends nothing
  EXPECT_FALSE(capture.recording());

  ASSERT_TRUE(capture.open());
  EXPECT_TRUE(capture.worker_running());
  EXPECT_EQ(capture.device_name(), "Mic A");
  {
    LogLines log("pelzan::audio::capture");
    ASSERT_TRUE(capture.open());
    EXPECT_TRUE(log.has("[TIMING] [Capture] open() 已打开，跳过 - elapsed: 0ms"));
  }
  EXPECT_EQ(rig.mic_a->streams().size(), 1u);

  capture.set_session(7);
  ASSERT_TRUE(capture.start("notes"));
  EXPECT_TRUE(capture.recording());
  EXPECT_TRUE(rig.saw("Start 7 notes"));

  // During a recording another preferred device does not reopen.
  rig.preferred = "Mic B";
  ASSERT_TRUE(capture.open());
  EXPECT_EQ(capture.device_name(), "Mic A");
  EXPECT_TRUE(rig.mic_b->streams().empty());

  capture.set_recording(false);
  LogLines log("pelzan::audio::capture");
  ASSERT_TRUE(capture.open());
  EXPECT_TRUE(log.has(R"([Capture] input changed (Some("Mic A") -> Mic B); reopening)"));
  EXPECT_TRUE(rig.saw("Shutdown"));
  EXPECT_TRUE(rig.mic_a->streams()[0]->closed());
  EXPECT_EQ(capture.device_name(), "Mic B");
  ASSERT_EQ(rig.mic_b->streams().size(), 1u);
  EXPECT_EQ(rig.mic_b->streams()[0]->config().sample_rate, 48'000u);
  EXPECT_TRUE(rig.loop->wait([&] { return rig.loop->sample_rate == 48'000; }));

  // A selection failure keeps a running microphone.
  rig.host->set_default(nullptr);
  rig.preferred = "";
  EXPECT_TRUE(capture.open());
  EXPECT_EQ(capture.device_name(), "Mic B");

  capture.close_microphone();
  EXPECT_FALSE(capture.has_worker());
  EXPECT_FALSE(capture.device_name());
  EXPECT_TRUE(rig.mic_b->streams()[0]->closed());
}

TEST(AudioCaptureOpen, DeliversMonoChunksToTheLoopAndAnswersTheStop) {
  CaptureRig rig;
  rig.mic_a->update([](DeviceSetup& s) { s.default_config = StreamConfig{2, 16'000, SampleFormat::I32}; });
  auto capture = rig.capture();
  ASSERT_TRUE(open_and_start_capture(capture, true, "scene"));
  EXPECT_TRUE(rig.saw("Start - scene"));
  EXPECT_EQ(rig.loop->seen().front(), "SetStreaming true");

  auto stream = rig.mic_a->streams().at(0);
  const std::vector<std::int32_t> frames{1 << 30, 1 << 30, -(1 << 30), 0};
  ASSERT_TRUE(stream->feed_i32(frames));
  ASSERT_TRUE(rig.loop->wait([&] { return rig.loop->chunks == 1; }));

  auto [reply, answer] = core::OneShot<std::vector<float>>::make();
  ASSERT_TRUE(capture.send(CaptureStop{std::move(reply)}));
  auto samples = answer.recv_timeout(*core::system_clock(), 5s);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, -0.25f}));
}

TEST(AudioCaptureOpen, RecordsAWavFilePlayedAtItsPace) {
  auto wav = fake::read_wav(std::filesystem::path(PELZAN_TEST_DATA_DIR) / "audio/dictation_hello_16k.wav");
  ASSERT_TRUE(wav) << wav.error();
  auto clock = std::make_shared<core::FakeClock>();
  CaptureRig rig;
  auto mic = std::make_shared<FakeHost>(clock);
  rig.host = mic;
  auto device = mic->add_device(DeviceSetup{.name = std::string("Player"),
                                            .default_config = StreamConfig{1, 16'000, SampleFormat::I16},
                                            .signal = fake::Signal{wav->samples, 320, true}});
  mic->set_default(device);
  auto capture = rig.capture(clock);
  ASSERT_TRUE(capture.open());
  ASSERT_TRUE(capture.start("s"));
  ASSERT_TRUE(rig.saw("Start - s"));
  auto stream = device->wait_stream(1, 5s);
  const std::size_t buffers = wav->samples.size() / 320;
  // Each 20 ms of virtual time lets the player deliver one buffer of 320 frames.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (stream->delivered() < buffers) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << stream->delivered() << " buffers played";
    if (clock->waiters() > 0) {
      clock->advance(20ms);
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(rig.loop->wait([&] { return rig.loop->chunks == buffers; }));

  auto [reply, answer] = core::OneShot<std::vector<float>>::make();
  ASSERT_TRUE(capture.send(CaptureStop{std::move(reply)}));
  auto samples = answer.recv_timeout(*core::system_clock(), 5s);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), buffers * 320);
  EXPECT_TRUE(std::equal(samples->begin(), samples->end(), wav->samples.begin()));
  EXPECT_EQ(stream->delivered(), buffers);  // a stalled stream: nothing after the end
}

TEST(AudioCaptureStart, ResetsTheDraftOrRefusesAPoisonedOne) {
  CaptureRig rig;
  auto capture = rig.capture();
  ASSERT_TRUE(capture.open());
  {
    auto draft = capture.recording_draft()->lock();
    (*draft)->full_text = "old";
    (*draft)->segments[3].text = "x";
    (*draft)->failure = CaptureFailure::Timeout;
  }
  ASSERT_TRUE(capture.start("a"));
  {
    auto draft = capture.recording_draft()->lock();
    EXPECT_FALSE((*draft)->full_text);
    EXPECT_TRUE((*draft)->segments.empty());
    EXPECT_FALSE((*draft)->failure);
  }

  capture.set_recording(false);
  capture.recording_draft()->set_poisoned(true);
  EXPECT_EQ(capture.start("a").error(), "Recording draft unavailable");
  auto r = open_and_start_capture(capture, false, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to start recording: Recording draft unavailable");
  EXPECT_FALSE(r.error().discard);
  EXPECT_FALSE(capture.has_worker());  // closed after the failure
}

// The worker ends on its own thread shortly after its loop; wait (really) for it.
bool worker_ends(const AudioCapture& capture) {
  for (int i = 0; i < 5000 && capture.worker_running(); ++i) std::this_thread::sleep_for(1ms);
  return !capture.worker_running();
}

TEST(AudioCaptureWorker, StreamErrorDuringARecordingInterruptsItsSession) {
  CaptureRig rig;
  auto capture = rig.capture();
  ASSERT_TRUE(capture.open());
  capture.set_session(7);
  ASSERT_TRUE(capture.start("s"));
  ASSERT_TRUE(rig.saw("Start 7 s"));

  LogLines log("pelzan::audio::capture");
  rig.mic_a->streams().at(0)->inject_error("device unplugged");
  ASSERT_TRUE(rig.events->wait_for(kCaptureInterruptedEvent, 1, 5s));
  EXPECT_EQ(rig.events->named(kCaptureInterruptedEvent).at(0).payload, "7");
  EXPECT_FALSE(rig.events->named(kCaptureInterruptedEvent).at(0).window);
  EXPECT_TRUE(log.has("Stream error: device unplugged"));
  EXPECT_TRUE(rig.mic_a->streams()[0]->wait_closed(5s));

  // The finished worker is noticed and replaced at the next open; commands to the old loop fail.
  ASSERT_TRUE(rig.loop->wait([&] { return rig.loop->loops_ended == 1; }));
  ASSERT_TRUE(worker_ends(capture));
  EXPECT_EQ(capture.send(CaptureCancel{}).error(), "sending on a closed channel");
  capture.set_recording(false);
  ASSERT_TRUE(capture.open());
  EXPECT_TRUE(log.has("[Capture] microphone worker had exited; reopening"));
  EXPECT_EQ(rig.mic_a->streams().size(), 2u);

  // An error while no recording runs, or a recording without a session, emits nothing.
  rig.mic_a->streams().at(1)->inject_error("again");
  ASSERT_TRUE(rig.loop->wait([&] { return rig.loop->loops_ended == 2; }));
  ASSERT_TRUE(worker_ends(capture));
  ASSERT_TRUE(capture.open());
  capture.set_session(std::nullopt);
  ASSERT_TRUE(capture.start("s"));
  ASSERT_TRUE(rig.saw("Start - s"));
  rig.mic_a->streams().at(2)->inject_error("third");
  ASSERT_TRUE(rig.loop->wait([&] { return rig.loop->loops_ended == 3; }));
  EXPECT_TRUE(rig.mic_a->streams()[2]->wait_closed(5s));
  EXPECT_EQ(rig.events->named(kCaptureInterruptedEvent).size(), 1u);
}

TEST(AudioCaptureClose, AGivenUpWorkerIsEndedWithoutItsLoop) {
  CaptureRig rig;
  rig.loop->ignore_shutdown = true;
  auto capture = rig.capture();
  ASSERT_TRUE(capture.open());
  capture.worker_given_up()->store(true);
  capture.close_microphone();  // returns although the loop never answered the Shutdown
  EXPECT_FALSE(capture.has_worker());
  EXPECT_TRUE(rig.mic_a->streams().at(0)->closed());
  EXPECT_TRUE(rig.loop->wait([&] { return rig.loop->loops_ended == 1; }));  // and the loop sees the flag
}

TEST(AudioCaptureOpen, AHungBackEndTimesOutInsteadOfHoldingTheLock) {
  auto clock = std::make_shared<core::FakeClock>();
  CaptureRig rig;
  rig.mic_a->update([](DeviceSetup& s) { s.hang_in_build = true; });
  auto capture = rig.capture(clock);
  auto opened = std::async(std::launch::async, [&] { return capture.open(); });
  ASSERT_TRUE(clock->await_waiters(1));
  for (int i = 0; i < 500 && rig.mic_a->hung() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.mic_a->hung(), 1);
  clock->advance(14'999ms);
  EXPECT_EQ(opened.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  auto r = opened.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to initialize microphone worker: timed out waiting on channel");
  EXPECT_FALSE(capture.has_worker());

  // The back end wakes up later: its stream is closed at once and no loop starts.
  rig.mic_a->release_hang();
  auto late = rig.mic_a->wait_stream(1, 5s);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->wait_closed(5s));
  EXPECT_EQ(rig.loop->loops_started, 0);
}

}  // namespace
}  // namespace pelzan::audio
