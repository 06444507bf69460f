// The recording commands against a scripted capture loop on the fake audio host: the busy
// rule, the polish-counter swap, the microphone keep-open table, the stop time-out in virtual
// time, cancel, the streaming switch, pre-initialisation and the Escape shortcut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/state.hpp"
#include "audio/fake_host.hpp"
#include "audio/mic_test.hpp"
#include "dictation/dictation.hpp"
#include "dispatch/session.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "framework/testing/harness.hpp"
#include "config/paths.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

using namespace std::chrono_literals;
namespace fw = framework;

struct QuietVad final : audio::VadModel {
  audio::VadResult push_frame(std::span<const float>) override { return std::nullopt; }
  void reset() override {}
};

// The capture loop the tests script: notes every command and answers Stop as told.
struct Worker {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> commands;
  bool answer_stop = true;
  std::atomic<bool> answer_held{false};  // set: the held stops are answered now
  std::vector<bool> from_press;  // per Start: whether it was claimed for a press
  std::string text = "hello world";
  std::optional<audio::CaptureFailure> failure;
  std::uint64_t final_ms = 42;

  void note(std::string what) {
    std::lock_guard g(mutex);
    commands.push_back(std::move(what));
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return commands;
  }
  bool saw_times(const std::string& what, long n) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, 5s, [&] { return std::count(commands.begin(), commands.end(), what) >= n; });
  }
  bool saw(const std::string& what) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, 5s, [&] { return std::find(commands.begin(), commands.end(), what) != commands.end(); });
  }
};

audio::CaptureLoop scripted_loop(std::shared_ptr<Worker> w) {
  return [w](audio::CaptureLoopContext& ctx) -> std::optional<std::uint64_t> {
    std::vector<core::OneShot<std::vector<float>>::Sender> unanswered;
    for (;;) {
      if (ctx.worker_given_up->load()) return std::nullopt;
      if (w->answer_held.load()) {
        for (auto& reply : unanswered) (void)reply.send({});
        unanswered.clear();
      }
      core::RecvError err{};
      auto command = ctx.commands.recv_timeout(*core::system_clock(), 10ms, &err);
      if (!command) {
        if (err == core::RecvError::Disconnected) return std::nullopt;
        continue;
      }
      if (auto* start = std::get_if<audio::CaptureStart>(&*command)) {
        {
          std::lock_guard g(w->mutex);
          w->from_press.push_back(start->from_press.has_value());
        }
        w->note("Start " + (start->session ? std::to_string(*start->session) : std::string("none")) + " " +
                start->scene_id);
      } else if (auto* stop = std::get_if<audio::CaptureStop>(&*command)) {
        {
          auto g = ctx.recording_draft->lock();
          (*g)->full_text = w->text;
          (*g)->failure = w->failure;
          (*g)->final_ms = w->final_ms;
        }
        w->note("Stop");
        if (w->answer_stop)
          (void)stop->reply.send({});
        else
          unanswered.push_back(std::move(stop->reply));  // held: the stopper waits
      } else if (std::holds_alternative<audio::CaptureCancel>(*command)) {
        w->note("Cancel");
      } else if (auto* s = std::get_if<audio::CaptureSetStreaming>(&*command)) {
        w->note(std::string("SetStreaming ") + (s->enabled ? "true" : "false"));
      } else {
        w->note("Shutdown");
        return std::nullopt;
      }
    }
  };
}

class RecordingCommands : public ::testing::Test {
 protected:
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  std::shared_ptr<audio::fake::FakeHost> host_ = std::make_shared<audio::fake::FakeHost>(clock_);
  std::shared_ptr<audio::fake::FakeDevice> mic_;
  std::shared_ptr<audio::fake::RecordingEmitter> events_ = std::make_shared<audio::fake::RecordingEmitter>();
  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();

  std::atomic<bool> recorder_busy_{false};
  std::atomic<bool> preroll_{false};
  std::atomic<int> captures_made_{0}, warmups_{0}, scene_detections_{0}, restores_{0}, draft_cancels_{0},
      tap_takes_{0}, tap_resets_{0};
  std::mutex mutex_;
  std::vector<bool> history_arms_;
  std::vector<std::string> practice_scenes_;

  std::unique_ptr<fw::testing::Harness> harness_;
  std::shared_ptr<DictationEnvironment> env_;
  fw::PageRef owner_;  // no page: the start of a test

  void SetUp() override {
    dispatch::session::reset_session_values_for_tests();
    mic_ = host_->add_device(audio::fake::DeviceSetup{.name = std::string("Mic")});
    host_->set_default(mic_);
    auto env = std::make_shared<DictationEnvironment>();
    env->host = host_;
    env->clock = clock_;
    env->events = events_;
    // A stop closes the microphone at once here; the moment it may stay open is a case of its own.
    env->microphone_linger = core::Millis{0};
    env_ = env;
    env->make_capture = [this](const fw::App&, const std::filesystem::path&) {
      ++captures_made_;
      audio::CaptureEnvironment ce;
      ce.host = host_;
      ce.events = events_;
      ce.clock = clock_;
      ce.loop = scripted_loop(worker_);
      ce.preferred_microphone = [] { return std::string(); };
      ce.level_tests = std::make_shared<audio::LevelTestRegistry>();
      ce.press = state_->press;
      return std::expected<audio::AudioCapture, std::string>(
          audio::AudioCapture::with_vad(std::move(ce), std::make_unique<QuietVad>()));
    };
    RecordingHooks& h = env->hooks;
    h.recorder_is_recording = [this] { return recorder_busy_.load(); };
    h.stop_mic_level_test = [] {};
    h.start_cloud_warmup = [this](const config::AppServices*) { ++warmups_; };
    h.detect_scene_async = [this] { ++scene_detections_; };
    h.set_current_scene = [this](std::string_view s) {
      std::lock_guard g(mutex_);
      practice_scenes_.emplace_back(s);
    };
    h.low_latency_preroll = [this] { return preroll_.load(); };
    h.audio_history_enabled = [this](bool on) {
      std::lock_guard g(mutex_);
      history_arms_.push_back(on);
    };
    h.apply_recording_audio_mode = [] {};
    h.restore_muted_audio = [this] { ++restores_; };
    h.request_dictation_cancel = [this] { ++draft_cancels_; };
    h.history_tap_take = [this]() -> std::optional<std::uint64_t> {
      ++tap_takes_;
      return std::nullopt;
    };
    h.history_tap_reset = [this] { ++tap_resets_; };
    h.vad_model_path = [] { return std::expected<std::filesystem::path, std::string>("/models/vad.onnx"); };
    h.segment_transcribe = [] { return true; };

    auto started = fw::testing::Harness::start([&](fw::Builder& b) {
      b.manage(state_);
      b.manage(env);
      b.plugin(fw::global_shortcut());
    });
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }
  void TearDown() override {
    // Close the microphone while the fakes still live.
    if (auto slot = state_->audio_capture->lock()) (*slot)->reset();
    harness_.reset();
    dispatch::session::reset_session_values_for_tests();
  }

  fw::App app() { return harness_->app(); }
  std::expected<void, std::string> start(std::optional<std::uint64_t> session = std::nullopt,
                                         std::optional<std::string> practice = std::nullopt) {
    return start_vad_recording(app(), owner_, "scene-1", practice, session);
  }
  bool mic_open() {
    auto slot = state_->audio_capture->lock();
    return (*slot)->has_value() && (**slot)->worker_running();
  }
  bool has_capture() { return state_->audio_capture->lock().value()->has_value(); }
};

TEST_F(RecordingCommands, StartStopAnswersTheTranscriptAndRefusesASecondStart) {
  ASSERT_TRUE(start(7)) << "first start";
  EXPECT_TRUE(worker_->saw("SetStreaming true"));
  EXPECT_TRUE(worker_->saw("Start 7 scene-1"));
  EXPECT_EQ(events_->named("microphone-initializing").size(), 1u);
  ASSERT_EQ(events_->named("recording-started").size(), 1u);
  EXPECT_EQ(events_->named("recording-started")[0].payload, "null");
  EXPECT_EQ(warmups_.load(), 1);
  EXPECT_EQ(scene_detections_.load(), 1);

  // Never stopped: a second start is refused and changes nothing.
  EXPECT_EQ(start(8).error(), "RECORDER_MIC_BUSY");
  EXPECT_EQ(dispatch::session::polish_sequence(), 7u);

  auto stopped = stop_vad_recording(app());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(recording_stop_result_to_json(*stopped), R"({"text":"hello world","failure":null,"finalMs":42})");
  EXPECT_EQ(tap_takes_.load(), 1);
  EXPECT_EQ(restores_.load(), 1);
  ASSERT_TRUE(start(8));  // after the stop the same start succeeds, on the same capture
  EXPECT_EQ(captures_made_.load(), 1);
  {
    std::lock_guard g(mutex_);
    EXPECT_EQ(history_arms_, (std::vector<bool>{true, true}));
  }
}

TEST_F(RecordingCommands, PolishCountersFollowTheSessionNumbers) {
  struct Step {
    std::optional<std::uint64_t> session;
    std::uint64_t raise_mark_to;  // the polish cancel command before this start
    std::uint64_t sequence, mark;
  };
  const Step steps[] = {
      {9, 0, 9, 0}, {10, 5, 10, 5},  // a higher number keeps the cancel mark
      {7, 0, 7, 0},                  // a lower one sets it back to 0
      {std::nullopt, 3, 7, 3}, {0, 0, 7, 3},  // none or 0: neither changes
  };
  for (const Step& s : steps) {
    if (s.raise_mark_to) dispatch::session::raise_polish_cancel_mark(s.raise_mark_to);
    ASSERT_TRUE(start(s.session));
    EXPECT_EQ(dispatch::session::polish_sequence(), s.sequence);
    EXPECT_EQ(dispatch::session::polish_cancel_mark(), s.mark);
    ASSERT_TRUE(stop_vad_recording(app()));
  }
}

TEST_F(RecordingCommands, MicrophoneKeepOpenTable) {
  struct Row {
    bool preroll;
    std::optional<audio::CaptureFailure> failure;
    bool stays_open;
  };
  const Row rows[] = {{true, std::nullopt, true},
                      {true, audio::CaptureFailure::Recognition, false},
                      {false, std::nullopt, false},
                      {false, audio::CaptureFailure::Microphone, false}};
  for (const Row& r : rows) {
    preroll_ = r.preroll;
    worker_->failure = r.failure;
    ASSERT_TRUE(start());
    auto stopped = stop_vad_recording(app());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failure, r.failure);
    EXPECT_EQ(mic_open(), r.stays_open) << r.preroll;
    EXPECT_TRUE(has_capture());  // the capture object and its detector stay
  }
  EXPECT_EQ(captures_made_.load(), 1);
}

TEST_F(RecordingCommands, StopTimeOutAfterFortyFiveSecondsEmptiesTheSlot) {
  worker_->answer_stop = false;
  worker_->text = "words so far";
  ASSERT_TRUE(start(3));
  auto pending = std::async(std::launch::async, [this] { return stop_vad_recording(app()); });
  ASSERT_TRUE(worker_->saw("Stop"));
  ASSERT_TRUE(clock_->await_waiters(1));
  clock_->advance(44'999ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  auto stopped = pending.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->text, "words so far");
  EXPECT_EQ(stopped->failure, audio::CaptureFailure::Timeout);
  EXPECT_EQ(recording_stop_result_to_json(*stopped), R"({"text":"words so far","failure":"timeout","finalMs":42})");
  EXPECT_FALSE(has_capture());

  worker_->answer_stop = true;
  ASSERT_TRUE(start(4));
  EXPECT_EQ(captures_made_.load(), 2);  // a new capture for the next dictation
}

TEST_F(RecordingCommands, BusyMicrophoneAndMissingRecording) {
  auto stopped = stop_vad_recording(app());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "No active recording");
  EXPECT_EQ(restores_.load(), 1);  // withdrawn all the same

  recorder_busy_ = true;
  EXPECT_EQ(start().error(), "RECORDER_MIC_BUSY");
  EXPECT_EQ(stop_vad_recording(app()).error(), "RECORDER_MIC_BUSY");
  EXPECT_EQ(captures_made_.load(), 0);
  ASSERT_TRUE(cancel_recording(app()));  // succeeds and says so
  EXPECT_EQ(events_->named("recording-cancelled").size(), 1u);
  recorder_busy_ = false;
  ASSERT_TRUE(cancel_recording(app()));  // no capture: succeeds too
  EXPECT_EQ(events_->named("recording-cancelled").size(), 2u);
  EXPECT_EQ(draft_cancels_.load(), 2);
  EXPECT_EQ(tap_resets_.load(), 2);
}

TEST_F(RecordingCommands, PracticeSceneSkipsDetectionWarmUpAndTheHistoryTap) {
  ASSERT_TRUE(start(std::nullopt, std::string("email")));
  EXPECT_EQ(warmups_.load(), 0);
  EXPECT_EQ(scene_detections_.load(), 0);
  std::lock_guard g(mutex_);
  EXPECT_EQ(practice_scenes_, std::vector<std::string>{"email"});
  EXPECT_EQ(history_arms_, std::vector<bool>{false});
}

TEST_F(RecordingCommands, FailedOpenDropsTheCaptureAndTheNextStartMakesOne) {
  mic_->update([](audio::fake::DeviceSetup& s) { s.build_error = "device busy"; });
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open microphone: ")) << r.error();
  EXPECT_FALSE(has_capture());
  mic_->update([](audio::fake::DeviceSetup& s) { s.build_error.reset(); });
  ASSERT_TRUE(start());
  EXPECT_EQ(captures_made_.load(), 2);
}

TEST_F(RecordingCommands, CancelKeepsTheMicrophoneOnlyForPreRoll) {
  preroll_ = true;
  ASSERT_TRUE(start());
  ASSERT_TRUE(cancel_recording(app()));
  EXPECT_TRUE(worker_->saw("Cancel"));
  EXPECT_TRUE(mic_open());

  preroll_ = false;
  ASSERT_TRUE(start());
  ASSERT_TRUE(cancel_recording(app()));
  EXPECT_FALSE(mic_open());
  EXPECT_TRUE(has_capture());
  EXPECT_EQ(events_->named("recording-cancelled").size(), 2u);
}

TEST_F(RecordingCommands, StreamingSwitchReachesTheRunningRecording) {
  ASSERT_TRUE(set_streaming_mode(app(), false));  // no capture: only stored
  EXPECT_FALSE(*state_->streaming_mode->lock().value());
  ASSERT_TRUE(start());
  ASSERT_TRUE(set_streaming_mode(app(), true));
  EXPECT_TRUE(*state_->streaming_mode->lock().value());
  EXPECT_TRUE(worker_->saw_times("SetStreaming true", 2));  // the start's and the switch's
  state_->streaming_mode->set_poisoned(true);
  EXPECT_EQ(set_streaming_mode(app(), false).error(), "poisoned lock: another task failed inside");
  state_->streaming_mode->set_poisoned(false);
}

TEST_F(RecordingCommands, PreInitialisationFillsTheSlotOnce) {
  ASSERT_TRUE(preinit_audio_capture(app()));
  ASSERT_TRUE(preload_audio_capture(app()));
  EXPECT_EQ(captures_made_.load(), 1);
  EXPECT_FALSE(mic_open());  // low latency off: no microphone
  ASSERT_TRUE(start());
  EXPECT_EQ(captures_made_.load(), 1);  // the start reuses it
}

// The audio library's start (PortAudio's scan of the devices, some 90 ms) is made at the
// program's start, with no stream opened: the first press opens the microphone without it.
TEST_F(RecordingCommands, TheFirstPressFindsTheAudioLibraryStartedAtTheProgramsStart) {
  host_->on_start([this] { clock_->advance(93ms); });
  ASSERT_TRUE(preload_audio_capture(app()));
  EXPECT_EQ(host_->starts(), 1);
  EXPECT_TRUE(mic_->streams().empty()) << "starting the library opened the microphone";
  EXPECT_FALSE(mic_open());

  const auto pressed = clock_->now();
  trigger_pressed(app(), 1, pressed);
  for (int i = 0; i < 500 && !mic_open(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mic_open()) << "the press did not open the microphone";
  EXPECT_EQ(clock_->now(), pressed) << "the press waited for the library's start";
  EXPECT_EQ(host_->starts(), 1);
  trigger_came_to_nothing(app(), 1);
}

TEST_F(RecordingCommands, EscapeShortcutRegistration) {
  auto plugin = app().plugin<fw::GlobalShortcut>();
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(unregister_esc_cancel(app()));  // not registered: nothing asked of the plugin
  ASSERT_TRUE(register_esc_cancel(app()));
  ASSERT_TRUE(register_esc_cancel(app()));  // second time: skipped
  EXPECT_EQ(plugin->registered().size(), 2u);
  EXPECT_TRUE(plugin->is_registered(kEscapeWithTriggerShortcut));

  ASSERT_TRUE(harness_->press_shortcut("Escape"));  // press and release
  ASSERT_TRUE(harness_->flush());
  ASSERT_TRUE(events_->wait_for("esc-cancel-triggered", 1, 5s));
  EXPECT_EQ(events_->named("esc-cancel-triggered").size(), 1u);
  EXPECT_EQ(events_->named("esc-cancel-triggered")[0].payload, "null");
  EXPECT_EQ(draft_cancels_.load(), 1);

  // Escape with the (Control) trigger key still held cancels the same way.
  ASSERT_TRUE(harness_->press_shortcut("Ctrl+Escape"));
  ASSERT_TRUE(harness_->flush());
  ASSERT_TRUE(events_->wait_for("esc-cancel-triggered", 2, 5s));
  EXPECT_EQ(draft_cancels_.load(), 2);

  ASSERT_TRUE(unregister_esc_cancel(app()));
  EXPECT_FALSE(plugin->is_registered("Escape"));
  EXPECT_FALSE(plugin->is_registered(kEscapeWithTriggerShortcut));
  EXPECT_TRUE(unregister_esc_cancel(app()));

  // Ctrl+Escape held by someone else: plain Escape is still registered, and the other
  // registration is left alone by the unregister.
  auto desktop = plugin->register_shortcut(kEscapeWithTriggerShortcut,
                                           [](const fw::App&, const fw::Accelerator&, fw::ShortcutState) {});
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(register_esc_cancel(app()));
  EXPECT_TRUE(plugin->is_registered("Escape"));
  ASSERT_TRUE(unregister_esc_cancel(app()));
  EXPECT_FALSE(plugin->is_registered("Escape"));
  EXPECT_TRUE(plugin->is_registered(kEscapeWithTriggerShortcut));
  desktop->unregister();

  // Refused by the plugin: the error is passed on, the flag stays false and the next call tries again.
  auto other = plugin->register_shortcut("Escape", [](const fw::App&, const fw::Accelerator&, fw::ShortcutState) {});
  ASSERT_TRUE(other);
  auto refused = register_esc_cancel(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to register ESC shortcut: Shortcut Escape is already registered");
  EXPECT_FALSE(*state_->esc_registered->lock().value());
  other->unregister();
  EXPECT_TRUE(register_esc_cancel(app()));
}

// The Right Ctrl press as the key watch tells of it: the microphone opens at the press (off the
// watch's thread), a stop keeps it open for a press it has seen, the start the page sends for the
// held press is claimed for it, and a press that starts nothing lets the microphone go: at once
// for a chord, once its bound has passed for a hold no start claimed.
TEST_F(RecordingCommands, TheMicrophoneIsOpenFromAPressUntilWhatItWasIsKnown) {
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(preload_audio_capture(app()));
  ASSERT_FALSE(mic_open());
  // A chord: opened at the press, closed once the other key came.
  trigger_pressed(app(), 1, clock_->now());
  ASSERT_TRUE(eventually([&] { return mic_open(); })) << "the press did not open the microphone";
  trigger_came_to_nothing(app(), 1);
  EXPECT_TRUE(eventually([&] { return !mic_open(); })) << "the chord kept the microphone";

  // A hold: its start is claimed for the press.
  trigger_pressed(app(), 2, clock_->now());
  clock_->advance(180ms);
  trigger_held(app(), 2);
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(worker_->saw("Start 1 scene-1"));
  // Pressed again before the release's stop: the stop leaves the microphone open for it.
  trigger_pressed(app(), 3, clock_->now());
  ASSERT_TRUE(stop_vad_recording(app()));
  EXPECT_TRUE(mic_open()) << "the stop closed the microphone under a press it had seen";
  clock_->advance(180ms);
  trigger_held(app(), 3);
  ASSERT_TRUE(start(2));
  ASSERT_TRUE(worker_->saw("Start 2 scene-1"));
  {
    std::lock_guard g(worker_->mutex);
    EXPECT_EQ(worker_->from_press, (std::vector<bool>{true, true}));
  }
  ASSERT_TRUE(stop_vad_recording(app()));
  EXPECT_FALSE(mic_open()) << "no press, no pre-roll: the stop closes it";

  // A hold whose start never came: the microphone stays for it within the bound, then a stop or
  // the loop's word lets it go; a start after the bound begins as any start does.
  trigger_pressed(app(), 4, clock_->now());
  ASSERT_TRUE(eventually([&] { return mic_open(); }));
  clock_->advance(180ms);
  trigger_held(app(), 4);
  release_press_microphone(app());
  EXPECT_TRUE(mic_open()) << "the press is still waiting for its start";
  clock_->advance(audio::kPressStartBound);
  release_press_microphone(app());
  EXPECT_FALSE(mic_open());
  ASSERT_TRUE(start(3));
  ASSERT_TRUE(worker_->saw("Start 3 scene-1"));
  std::lock_guard g(worker_->mutex);
  EXPECT_EQ(worker_->from_press.back(), false);
  auto seen = worker_->commands;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Shutdown"), 3) << "closed after the chord, the stop and the bound";
}

// After a stop that nothing else needs the microphone for, it stays open for a moment rather than
// being closed at once: a press right after the release finds it open (a stream opened anew
// gives no audio for a tenth of a second or more), and its start begins at that press.
TEST_F(RecordingCommands, AStopLeavesTheMicrophoneOpenForAMomentForAPressRightAfterTheRelease) {
  env_->microphone_linger = core::Millis{60'000};
  ASSERT_TRUE(preload_audio_capture(app()));
  trigger_pressed(app(), 1, clock_->now());
  clock_->advance(180ms);
  trigger_held(app(), 1);
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(stop_vad_recording(app()));
  EXPECT_TRUE(mic_open()) << "the stop closed the microphone at once";
  // The press comes after the stop has ended.
  trigger_pressed(app(), 2, clock_->now());
  clock_->advance(180ms);
  trigger_held(app(), 2);
  ASSERT_TRUE(start(2));
  ASSERT_TRUE(worker_->saw("Start 2 scene-1"));
  std::lock_guard g(worker_->mutex);
  auto seen = worker_->commands;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Shutdown"), 0) << "the microphone was closed and opened again";
  EXPECT_EQ(worker_->from_press, (std::vector<bool>{true, true}));
}

// A possible press (sway: the last event of the hold just released may hide a new press) keeps
// the microphone through the last recording's stop until the key watch tells what it was: none
// lets it go; a press from its time is claimed by the page's start as any press.
TEST_F(RecordingCommands, APossiblePressKeepsTheMicrophoneThroughTheStopUntilWhatItWasIsKnown) {
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(preload_audio_capture(app()));
  std::uint64_t press = 0;
  for (const bool a_press : {false, true}) {
    SCOPED_TRACE(a_press ? "a press" : "none");
    trigger_pressed(app(), ++press, clock_->now());
    clock_->advance(180ms);
    trigger_held(app(), press);
    ASSERT_TRUE(start(a_press ? 2 : 1));
    ASSERT_TRUE(worker_->saw(a_press ? "Start 2 scene-1" : "Start 1 scene-1"));
    clock_->advance(1s);
    const auto possible_at = clock_->now() - 60ms;
    trigger_possible(app(), ++press, possible_at);
    ASSERT_TRUE(stop_vad_recording(app()));
    EXPECT_TRUE(mic_open()) << "the stop closed the microphone under a possible press";
    clock_->advance(600ms);
    if (!a_press) {
      trigger_came_to_nothing(app(), press);
      EXPECT_TRUE(eventually([&] { return !mic_open(); })) << "a possible press that was none kept the microphone";
      EXPECT_FALSE(state_->press->needs_microphone(clock_->now()));
      continue;
    }
    trigger_pressed(app(), ++press, possible_at);
    trigger_held(app(), press);
    ASSERT_TRUE(start(3));
    ASSERT_TRUE(worker_->saw("Start 3 scene-1"));
    std::lock_guard g(worker_->mutex);
    EXPECT_EQ(worker_->from_press, (std::vector<bool>{true, true, true}));
  }
}

// The recording commands keep their meaning for the press whatever the order the page and the
// key watch come in: a start before the hold is confirmed (another source) claims nothing, and
// news of an older press changes nothing.
TEST_F(RecordingCommands, OnlyAHeldPressIsClaimedAndOnlyTheLatest) {
  ASSERT_TRUE(preload_audio_capture(app()));
  trigger_pressed(app(), 5, clock_->now());
  ASSERT_TRUE(start(1));  // the hold is not confirmed: not this press's start
  trigger_held(app(), 4);  // an older press
  ASSERT_TRUE(stop_vad_recording(app()));
  trigger_came_to_nothing(app(), 4);
  EXPECT_TRUE(state_->press->needs_microphone(clock_->now()));
  trigger_held(app(), 5);
  // Refused (the recorder holds the microphone): the press is held again for the next try.
  recorder_busy_ = true;
  EXPECT_EQ(start(2).error(), "RECORDER_MIC_BUSY");
  EXPECT_EQ(state_->press->phase(), audio::PressKeeper::Phase::Held);
  recorder_busy_ = false;
  ASSERT_TRUE(start(2));
  ASSERT_TRUE(worker_->saw("Start 2 scene-1"));
  std::lock_guard g(worker_->mutex);
  EXPECT_EQ(worker_->from_press, (std::vector<bool>{false, true}));
}

// A recording outlives its page (a crash, a reload): the recording is ended and kept, and a
// later start is not refused for it.
class OrphanedRecordings : public RecordingCommands {
 protected:
  testing::TempDir root_;
  testing::EnvVar home_{"HOME", (root_.path() / "home").string()};
  testing::EnvVar xdg_{"XDG_DATA_HOME", (root_.path() / "data").string()};

  void SetUp() override {
    config::reset_app_data_dir_for_tests();
    history::reset_history_file_checks_for_tests();
    RecordingCommands::SetUp();
    fw::WindowConfig c;
    c.label = "main";
    ASSERT_TRUE(app().create_window(c));
    ASSERT_TRUE(harness_->flush());
    owner_ = fw::PageRef{"main", 1};
    ASSERT_TRUE(app().page_alive(owner_));
  }
  void TearDown() override {
    RecordingCommands::TearDown();
    config::reset_app_data_dir_for_tests();
    history::reset_history_file_checks_for_tests();
  }
  std::vector<std::string> history_texts() {
    std::vector<std::string> out;
    if (auto h = history::load_history())
      for (const auto& r : *h) out.push_back(r.content);
    return out;
  }
};

TEST_F(OrphanedRecordings, APageThatEndsDuringItsRecordingHasItEndedAndKept) {
  struct Row {
    bool preroll;
    std::string heard;
    bool kept;
  };
  const Row rows[] = {{false, "hello world", true}, {true, "hello again", true}, {false, "  ", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.heard);
    preroll_ = row.preroll;
    worker_->text = row.heard;
    ASSERT_TRUE(start(5));
    ASSERT_TRUE(register_esc_cancel(app()));
    // Still alive, or another page's: nothing happens.
    EXPECT_FALSE(end_recording_of_page(app(), owner_));
    EXPECT_FALSE(end_recording_of_page(app(), fw::PageRef{"float-panel", 1}));
    EXPECT_TRUE(mic_open());

    ASSERT_TRUE(harness_->backend().end_page_process("main"));
    ASSERT_TRUE(harness_->flush());
    auto orphan = end_recording_of_page(app(), owner_);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->text, row.heard);
    EXPECT_EQ(orphan->history_id.has_value(), row.kept);
    EXPECT_FALSE(mic_open()) << "the microphone stays open for no page, pre-roll or not";
    EXPECT_FALSE(app().plugin<fw::GlobalShortcut>()->is_registered("Escape"));
    EXPECT_FALSE(end_recording_of_page(app(), owner_)) << "ended once";
    owner_.serial += 1;  // the page loaded again
  }
  auto kept = history_texts();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"hello again", "hello world"}));
}

TEST_F(OrphanedRecordings, AStartThatFindsARecordingNobodyOwnsEndsItAndStartsAnew) {
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(register_esc_cancel(app()));
  EXPECT_EQ(start(2).error(), "RECORDER_MIC_BUSY") << "its page is alive";
  // The page loads again; nothing ended its recording (the page-end road did not run).
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  const fw::PageRef old_owner = owner_;
  owner_ = fw::PageRef{"main", 2};
  ASSERT_TRUE(start(3)) << "the new page's start";
  ASSERT_TRUE(register_esc_cancel(app()));  // as the new page does once its start answered
  EXPECT_TRUE(worker_->saw_times("Stop", 1));
  EXPECT_TRUE(worker_->saw("Start 3 scene-1"));
  // What the old page's recording heard is kept off the start's way.
  for (int i = 0; i < 500 && history_texts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(history_texts(), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(app().plugin<fw::GlobalShortcut>()->is_registered("Escape")) << "the new recording keeps its Escape";
  EXPECT_FALSE(end_recording_of_page(app(), old_owner)) << "the new recording is not the old page's";
  EXPECT_EQ(start(4).error(), "RECORDER_MIC_BUSY") << "the new page is alive";

  // A recording no page started is never taken for an orphan.
  ASSERT_TRUE(stop_vad_recording(app()));
  owner_ = fw::PageRef{};
  ASSERT_TRUE(start(5));
  owner_ = fw::PageRef{"main", 2};
  EXPECT_EQ(start(6).error(), "RECORDER_MIC_BUSY");
}

// A press during the stop of the page's own recording (its final recognition): the page's next
// start waits for that stop instead of being refused, the stop keeps the microphone open for it
// though pre-roll is off, and the start goes on once the stop is through; also when the start
// gets to the slot before the stop on its way does.
TEST_F(OrphanedRecordings, AStartDuringThePagesStopWaitsForItAndFindsTheMicrophoneOpen) {
  ASSERT_TRUE(start(1));
  worker_->answer_stop = false;
  auto stopping = std::async(std::launch::async, [&] { return stop_vad_recording(app()); });
  ASSERT_TRUE(worker_->saw("Stop"));
  ASSERT_TRUE(clock_->await_waiters(1)) << "the stop waits for its answer";
  auto starting = std::async(std::launch::async, [&] { return start(2); });
  EXPECT_EQ(starting.wait_for(50ms), std::future_status::timeout);
  worker_->answer_held = true;
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->text, "hello world");
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(worker_->saw("Start 2 scene-1"));
  EXPECT_TRUE(mic_open());
  auto seen = worker_->seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Shutdown"), 0) << "the microphone was never closed between";

  // The start first, while the page's stop is on its way (counted, not yet at the slot).
  worker_->answer_held = false;
  worker_->answer_stop = true;
  state_->stops_running->fetch_add(1);
  auto early = std::async(std::launch::async, [&] { return start(3); });
  ASSERT_TRUE(clock_->await_waiters(1)) << "the start waits for the stop";
  EXPECT_EQ(early.wait_for(50ms), std::future_status::timeout);
  auto second_stop = stop_vad_recording(app());
  ASSERT_TRUE(second_stop) << second_stop.error();
  state_->stops_running->fetch_sub(1);
  clock_->advance(5ms);
  auto late = early.get();
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(worker_->saw("Start 3 scene-1"));
  seen = worker_->seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Shutdown"), 0);
  // The capture loop lets go of the start's count once it has taken the start, on its own
  // thread: a moment after the start has answered.
  for (int i = 0; i < 500 && state_->starts_waiting->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_->starts_waiting->load(), 0u);
  EXPECT_EQ(state_->stops_running->load(), 0u);
}

TEST_F(OrphanedRecordings, AMicrophoneTestEndsWithThePageThatStartedIt) {
  auto started = start_mic_level_test(app(), owner_);
  ASSERT_TRUE(started) << started.error();
  end_mic_level_test_of_page(app(), fw::PageRef{"main", owner_.serial + 1});  // another page's end
  end_mic_level_test_of_page(app(), fw::PageRef{"float-panel", owner_.serial});
  EXPECT_TRUE(events_->named(audio::kMicLevelTestEndedEvent).empty());
  end_mic_level_test_of_page(app(), owner_);
  ASSERT_TRUE(events_->wait_for(audio::kMicLevelTestEndedEvent, 1, 5s));
  EXPECT_NE(events_->named(audio::kMicLevelTestEndedEvent)[0].payload.find(R"("reason":"stopped")"), std::string::npos);
}

}  // namespace
}  // namespace pelzan::dictation
