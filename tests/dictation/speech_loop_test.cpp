// One dictation from a real WAV file: the fake audio host plays the speech fixture into the
// real capture loop, the Silero detector cuts it into segments, the recognition library's
// English model recognises them, and stop_vad_recording answers the text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/state.hpp"
#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "audio/fake_host.hpp"
#include "dictation/dictation.hpp"
#include "dictation/wav.hpp"
#include "framework/testing/harness.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fw = framework;

class SpeechLoop : public testing::TempProfile {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }
};

TEST_F(SpeechLoop, RealWavThroughTheCaptureLoopToTheStopAnswer) {
  const fs::path shipped = fs::path(PELZAN_BINARY_DIR) / "resources/models/pocketsphinx-en-us-F32.gguf";
  ASSERT_TRUE(fs::exists(shipped)) << "build the pelzan_english_model target";
  fs::create_directories(models());
  fs::copy_file(shipped, models() / shipped.filename());
  auto config = config::make_config_handle(config::default_app_config());
  config->lock().value()->global_model_config.asr_model = config::ModelRef{"pocketsphinx-en-us", "F32"};
  auto services = std::make_shared<config::AppServices>(config::make_app_services(config));
  services->model_manager = asr::init_model_manager(config);

  auto host = std::make_shared<audio::fake::FakeHost>();
  auto mic = host->add_device(audio::fake::DeviceSetup{.name = std::string("Fixture")});
  host->set_default(mic);
  auto events = std::make_shared<audio::fake::RecordingEmitter>();
  auto env = std::make_shared<DictationEnvironment>();
  env->host = host;
  env->events = events;
  env->hooks.vad_model_path = [] {
    return std::expected<fs::path, std::string>(fs::path(PELZAN_SOURCE_DIR) /
                                                "resources/models/silero_vad_v6.2.1_16k.onnx");
  };
  env->hooks.low_latency_preroll = [] { return false; };
  env->hooks.audio_history_enabled = [](bool) {};
  env->hooks.start_cloud_warmup = [](const config::AppServices*) {};
  auto state = std::make_shared<app::AppState>();
  auto h = fw::testing::Harness::start([&](fw::Builder& b) {
    b.manage(state);
    b.manage(services);
    b.manage(env);
  });
  ASSERT_TRUE(h) << h.error();
  const fw::App app = (*h)->app();

  auto speech = decode_wav_file(testing::speech_wav());
  ASSERT_TRUE(speech) << speech.error();
  ASSERT_TRUE(start_vad_recording(app, framework::PageRef{}, "default", std::nullopt, 1)) << "start";
  auto stream = mic->wait_stream(1, 5s);
  ASSERT_TRUE(stream);
  std::vector<float> audio(8'000, 0.0f);  // half a second of silence first
  audio.insert(audio.end(), speech->begin(), speech->end());
  audio.resize(audio.size() + 16'000, 0.0f);  // and a second after
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    const std::size_t n = std::min<std::size_t>(320, audio.size() - at);
    ASSERT_TRUE(stream->feed_f32(std::span<const float>(audio).subspan(at, n)));
  }
  // The audio went in far faster than anyone speaks. A microphone goes on delivering (silence,
  // here, in real time) until the stop has its answer; the segments the detector has cut are
  // recognised before the stop, as they are while a user talks, so that the stop waits for the
  // last one only, within its own budget, however slow the machine is.
  std::atomic<bool> stopping{false};
  std::jthread live([&] {
    const std::vector<float> quiet(320, 0.0f);
    while (!stopping.load() && stream->feed_f32(quiet)) std::this_thread::sleep_for(20ms);
  });
  const auto caught_up_by = std::chrono::steady_clock::now() + 120s;
  for (std::size_t n = 1;; ++n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(caught_up_by - std::chrono::steady_clock::now());
    if (left <= 0ms || !events->wait_for("transcription-result", n, left)) break;
    if (events->named("transcription-result").back().payload.find("lights") != std::string::npos) break;
  }
  auto stopped = stop_vad_recording(app);
  stopping = true;
  live.join();
  if (auto slot = state->audio_capture->lock()) (*slot)->reset();

  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->failure.has_value());
  for (const char* word : {"window", "kitchen", "lights"})
    EXPECT_NE(stopped->text.find(word), std::string::npos) << stopped->text;

  // Each finished segment: its final update, then its transcription result.
  const auto all = events->events();
  std::size_t finals = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name != "streaming-final-update") continue;
    ++finals;
    EXPECT_EQ(all[i].window, std::optional<std::string>("float-panel"));
    auto p = nlohmann::ordered_json::parse(all[i].payload);
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"segmentIndex", "version", "text", "startMs", "endMs"}));
    ASSERT_LT(i + 1, all.size());
    ASSERT_EQ(all[i + 1].name, "transcription-result");
    auto r = nlohmann::ordered_json::parse(all[i + 1].payload);
    EXPECT_EQ(r["text"], p["text"]);
    EXPECT_DOUBLE_EQ(r["duration"].get<double>(),
                     (p["endMs"].get<double>() - p["startMs"].get<double>()) / 1000.0);
  }
  EXPECT_GE(finals, 1u);
  auto stopped_events = events->named("streaming-recording-stopped");
  ASSERT_EQ(stopped_events.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(stopped_events[0].payload)["pendingDurationSecs"], 0.0);
}

}  // namespace
}  // namespace pelzan::dictation
