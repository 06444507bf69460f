// The dictation commands through the real dispatcher: argument reading, the answers and the
// path rule of transcribe_audio.
#include "../dispatch/fixture.hpp"

#include <chrono>

#include "audio/fake_host.hpp"
#include "dispatch/settings_app.hpp"
#include "dictation/dictation.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

using dispatch::testing::Json;

class DictationDispatch : public dispatch::testing::DispatchTest {
 protected:
  void start_app() {
    auto env = std::make_shared<DictationEnvironment>();
    // No microphone is opened here: the start ends at the resource lookup.
    env->hooks.vad_model_path = []() -> std::expected<std::filesystem::path, std::string> {
      return std::unexpected(std::string("Resource not found: resources/models/silero_vad_v6.2.1_16k.onnx"));
    };
    env->hooks.start_cloud_warmup = [](const config::AppServices*) {};
    env->hooks.audio_history_enabled = [](bool) {};
    start({.configure = [env](framework::Builder& b) {
      b.manage(env);
      b.plugin(framework::global_shortcut());
    }});
  }
};

TEST_F(DictationDispatch, CommandsAnswerThroughTheDispatcher) {
  start_app();
  auto r = invoke("start_vad_recording", {{"sceneId", "default"}, {"session", 4}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Resource not found: resources/models/silero_vad_v6.2.1_16k.onnx");
  EXPECT_EQ(dispatch::session::polish_sequence(), 4u);  // the swap ran before the lookup
  r = invoke("start_vad_recording", {{"sceneId", "default"}, {"session", -1}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("invalid args `session` for command `start_vad_recording`"), std::string::npos)
      << r.error();

  r = invoke("stop_vad_recording");
  EXPECT_EQ(r.error(), "No active recording");
  r = invoke("cancel_recording");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");
  ASSERT_TRUE(invoke("set_streaming_mode", {{"enabled", false}}).ok);
  ASSERT_TRUE(invoke("register_esc_cancel").ok);
  ASSERT_TRUE(invoke("unregister_esc_cancel").ok);
  ASSERT_TRUE(invoke("cleanup_all_resources").ok);
}

TEST_F(DictationDispatch, TranscribeAudioTakesOnlyOwnOrChosenFiles) {
  start_app();
  const auto own = root_ / "data" / "pelzan" / "clip.wav";
  testing::write_file(own, testing::WavBuilder().fmt(1, 1, 16'000, 16).data16({1, 2, 3, 4}).take());
  auto r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}, {"audioPath", own.string()}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Model manager not initialized");  // read and decoded; no model manager here

  const auto elsewhere = root_ / "elsewhere.wav";
  testing::write_file(elsewhere, testing::WavBuilder().fmt(1, 1, 16'000, 16).data16({1, 2}).take());
  r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}, {"audioPath", elsewhere.string()}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error(), "Model manager not initialized");

  r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("audioPath"), std::string::npos) << r.error();
}

// The microphone commands of the settings page over the fake audio host, with the real capture
// object (Silero detector, capture loop) where a recording or the idle microphone takes part.
class MicrophoneDispatch : public dispatch::testing::DispatchTest {
 protected:
  std::shared_ptr<audio::fake::FakeHost> host_ = std::make_shared<audio::fake::FakeHost>();
  std::shared_ptr<audio::fake::FakeDevice> desk_, headset_;
  std::shared_ptr<audio::fake::RecordingEmitter> events_ = std::make_shared<audio::fake::RecordingEmitter>();
  std::atomic<bool> preroll_{false};

  void start_app(const std::string& preferred) {
    // A quiet room: a low hum, played in real time for as long as a stream is open.
    audio::fake::Signal hum{.samples = audio::fake::sine_wave(16'000, 220.0, 16'000.0, 0.05f),
                            .at_end = audio::fake::Signal::End::Loop};
    desk_ = host_->add_device({.name = std::string("Desk Mic"), .signal = hum});
    headset_ = host_->add_device({.name = std::string("USB Headset"), .signal = hum});
    host_->set_default(desk_);
    auto env = std::make_shared<DictationEnvironment>();
    env->host = host_;
    env->events = events_;
    env->hooks.vad_model_path = [] {
      return std::expected<std::filesystem::path, std::string>(std::filesystem::path(PELZAN_SOURCE_DIR) /
                                                               "resources/models/silero_vad_v6.2.1_16k.onnx");
    };
    env->hooks.low_latency_preroll = [this] { return preroll_.load(); };
    env->hooks.start_cloud_warmup = [](const config::AppServices*) {};
    env->hooks.audio_history_enabled = [](bool) {};
    env->hooks.apply_recording_audio_mode = [] {};
    env->hooks.restore_muted_audio = [] {};
    start({.configure = [env](framework::Builder& b) {
      b.manage(env);
      b.plugin(framework::global_shortcut());
    }});
    // The stored preference, read by the commands when they run.
    settings::init_settings_store(std::make_shared<dispatch::FrameworkSettingsApp>(h().app()));
    settings::PelzanSettings prefs = settings::default_settings();
    prefs.native_microphone = preferred;
    ASSERT_TRUE(settings::save_settings(prefs));
  }

  void TearDown() override {
    (void)invoke("stop_mic_level_test");
    if (harness_) {
      if (auto slot = h().app().state<app::AppState>()->audio_capture->lock()) (*slot)->reset();
    }
    DispatchTest::TearDown();
  }

  // Whether the idle microphone of the capture object is open.
  bool idle_microphone_open() {
    auto slot = h().app().state<app::AppState>()->audio_capture->lock();
    return slot && (*slot)->has_value() && (**slot)->worker_running();
  }
};

TEST_F(MicrophoneDispatch, ListsTheHostsMicrophonesWithTheStoredPreference) {
  start_app("  usb headset ");
  auto r = invoke("list_native_microphones");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json,
            R"({"devices":[{"name":"Desk Mic","isDefault":true},{"name":"USB Headset","isDefault":false}],)"
            R"("selected":"  usb headset ","selectedAvailable":true,"effective":"USB Headset"})");

  host_->fail_enumeration("the sound server went away");
  EXPECT_EQ(invoke("list_native_microphones").error(), "the sound server went away");
}

TEST_F(MicrophoneDispatch, LevelTestReportsLevelsAndLeavesTheIdleMicrophoneAsItWas) {
  using namespace std::chrono_literals;
  preroll_ = true;
  start_app("USB Headset");
  ASSERT_TRUE(invoke("preinit_audio_capture").ok);
  ASSERT_TRUE(idle_microphone_open()) << "the low-latency mode keeps the microphone open";

  auto started = invoke("start_mic_level_test");
  ASSERT_TRUE(started.ok) << started.error();
  EXPECT_EQ(started.value()["device"], "USB Headset");
  EXPECT_EQ(started.value()["fellBack"], false);
  EXPECT_EQ(started.value()["maxSecs"], 20);
  const auto test_id = started.value()["testId"].get<std::uint64_t>();
  EXPECT_FALSE(idle_microphone_open()) << "the test and the idle microphone never run together";

  ASSERT_TRUE(events_->wait_for("mic-level-test", 3, 5s));
  const auto sample = Json::parse(events_->named("mic-level-test").back().payload);
  EXPECT_EQ(sample["testId"], test_id);
  EXPECT_GE(sample["rmsDb"].get<double>(), -90.0);

  EXPECT_EQ(invoke("stop_mic_level_test").json, "null");
  const auto ended = events_->named("mic-level-test-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Json::parse(ended[0].payload), Json({{"testId", test_id}, {"reason", "stopped"}}));
  // The headset's streams: the idle microphone, the test's own, the idle microphone again.
  const auto streams = headset_->streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_TRUE(streams[1]->closed());
  EXPECT_FALSE(streams[2]->closed());
  EXPECT_TRUE(idle_microphone_open()) << "stopping the test re-applies the low-latency mode";
}

TEST_F(MicrophoneDispatch, LevelTestIsRefusedWhileARecordingHoldsTheMicrophone) {
  start_app("");
  ASSERT_TRUE(invoke("start_vad_recording", {{"sceneId", "default"}}).ok);
  EXPECT_EQ(invoke("start_mic_level_test").error(), "RECORDER_MIC_BUSY");
  EXPECT_TRUE(events_->named("mic-level-test").empty());
  ASSERT_TRUE(invoke("cancel_recording").ok);

  auto started = invoke("start_mic_level_test");
  ASSERT_TRUE(started.ok) << started.error();
  EXPECT_EQ(started.value()["device"], "Desk Mic");
}

}  // namespace
}  // namespace pelzan::dictation
