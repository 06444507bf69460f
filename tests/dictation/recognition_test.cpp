// The local route of the recognition call, transcribe_audio and the clean-up, over the
// recognition library with a small English model (a PocketSphinx grammar of the fixture's
// sentences).
#include <gtest/gtest.h>

#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "dictation/loop_services.hpp"
#include "dictation/recognition.hpp"
#include "dictation/wav.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

namespace fs = std::filesystem;

struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  asr::EventEmitter emitter() {
    return [this](std::string_view event, const std::string& payload) { seen.emplace_back(event, payload); };
  }
};

class LocalRoute : public testing::TempProfile {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }
  void SetUp() override {
    TempProfile::SetUp();
    gguf_writer::GgufBuilder b;
    b.add_string("general.architecture", "pocketsphinx")
        .add_string("general.name", "test speech model")
        .add_string_array("general.languages", {"en"})
        .add_string("pocketsphinx.grammar", (fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.gram").string());
    fs::create_directories(models());
    ASSERT_TRUE(b.write_file(models() / "speech-q8_0.gguf"));
    set_global("speech", "q8_0");
    services_.model_manager = asr::init_model_manager(config_);
    env_.events = events_.emitter();
    auto samples = decode_wav_file(testing::speech_wav());
    ASSERT_TRUE(samples) << samples.error();
    speech_ = std::move(*samples);
  }
  void set_global(std::string id, std::optional<std::string> quant) {
    auto cfg = config_->lock();
    (*cfg)->global_model_config.asr_model = config::ModelRef{std::move(id), std::move(quant)};
  }

  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  config::AppServices services_ = config::make_app_services(config_);
  Events events_;
  RecognitionEnvironment env_;
  std::vector<float> speech_;
};

TEST_F(LocalRoute, RecognisesWithTheGlobalModelAndAnnouncesTheLoadOnce) {
  auto r = transcribe_captured_audio(services_, speech_, "default", env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->text.find("open the window please"), std::string::npos) << r->text;
  EXPECT_EQ(r->model_id, "speech");
  EXPECT_EQ(r->device, "Auto");
  EXPECT_EQ(r->audio_ms, speech_.size() / 16);
  ASSERT_EQ(events_.seen.size(), 2u);
  EXPECT_EQ(events_.seen[0], (std::pair<std::string, std::string>{"asr-model-loading", R"({"modelId":"speech-q8_0"})"}));
  EXPECT_EQ(events_.seen[1], (std::pair<std::string, std::string>{"asr-model-loaded", R"({"modelId":"speech-q8_0"})"}));

  // Loaded now: no events, and the use is stamped for the idle unloader.
  auto again = transcribe_captured_audio(services_, std::vector<float>{}, "default", env_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, "");
  EXPECT_EQ(events_.seen.size(), 2u);
  auto model = acquire_global_asr_model(*services_.model_manager, "default", {}, *core::system_clock());
  ASSERT_TRUE(model);
  EXPECT_GT((*model)->last_used_ms.load(), 0u);
}

TEST_F(LocalRoute, TheCaptureLoopsRecogniserRecordsASpeedSamplePerSegment) {
  const fs::path dir = user_data() / "tmp";
  auto tracker = history::load_transcribe_tracker(dir);
  CapturedAudioRecogniser recogniser(services_, env_, tracker);
  auto text = recogniser.transcribe(speech_, "default");
  ASSERT_TRUE(text) << text.error();
  auto stats = history::transcribe_stats_for(*tracker, "speech", "Auto");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->samples, 1u);
  EXPECT_DOUBLE_EQ(stats->total_audio_duration, static_cast<double>(speech_.size() / 16) / 1000.0);
  EXPECT_TRUE(fs::exists(dir / "performance_stats.json"));

  set_global("missing", std::nullopt);  // a failed recognition records nothing
  EXPECT_FALSE(recogniser.transcribe(speech_, "default"));
  EXPECT_EQ(history::all_transcribe_stats(*tracker).size(), 1u);
}

TEST_F(LocalRoute, FailedLoadFallsBackToTheCloudButAFailedRunDoesNot) {
  set_global("missing", std::nullopt);
  auto r = transcribe_captured_audio(services_, speech_, "default", env_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to get model: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("; cloud ASR failed: CLOUD_ASR_UNAUTHENTICATED")) << r.error();
  ASSERT_EQ(events_.seen.size(), 2u);
  EXPECT_EQ(events_.seen[1].first, "asr-model-load-failed");
  EXPECT_TRUE(events_.seen[1].second.starts_with(R"({"modelId":"missing","error":)")) << events_.seen[1].second;

  // A run that fails on a loaded model is the answer: no cloud attempt.
  set_global("speech", "q8_0");
  auto model = acquire_global_asr_model(*services_.model_manager, "default", {}, *core::system_clock());
  ASSERT_TRUE(model) << model.error();
  (*model)->backend.transcribe_cpp().session_lock().set_poisoned(true);
  r = transcribe_captured_audio(services_, speech_, "default", env_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Transcription failed: ")) << r.error();
  EXPECT_EQ(r.error().find("cloud"), std::string::npos) << r.error();
  (*model)->backend.transcribe_cpp().session_lock().set_poisoned(false);
}

TEST_F(LocalRoute, PoisonedConfigurationStopsTheCall) {
  config_->set_poisoned(true);
  auto r = transcribe_captured_audio(services_, speech_, "default", env_);
  config_->set_poisoned(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to lock config: poisoned lock: another task failed inside");
  EXPECT_TRUE(events_.seen.empty());
}

TEST_F(LocalRoute, TheDictionaryCorrectsWhenNoCorrectionIsGiven) {
  {
    auto cfg = config_->lock();
    (*cfg)->user_dictionary.enabled = true;
    (*cfg)->user_dictionary.entries = {{"Lamps", {"lights"}}};
  }
  TranscribeRequest request{.scene_id = "default", .audio_path = testing::speech_wav().string()};
  auto r = transcribe_audio(services_, request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->text.find("turn off the kitchen lamps"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.find("lights"), std::string::npos) << r->text;
}

TEST_F(LocalRoute, TranscribeAudioReadsTheFileAndChoosesTheLanguage) {
  testsupport::LogCapture logs("pelzan::commands::transcribe", spdlog::level::trace);
  TranscribeRequest request{.scene_id = "default", .audio_path = testing::speech_wav().string()};
  auto r = transcribe_audio(services_, request, env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->text.find("turn off the kitchen lights"), std::string::npos) << r->text;
  EXPECT_TRUE(events_.seen.empty());  // this path announces no load
  EXPECT_TRUE(logs.contains("[Transcribe] 模型 speech 没有语言偏好，使用 auto"));

  request.language = "";
  ASSERT_TRUE(transcribe_audio(services_, request, env_));
  EXPECT_TRUE(logs.contains("[Transcribe] 使用请求指定的语言: "));
  EXPECT_TRUE(logs.contains("[Transcribe] 最终使用语言: "));

  request.audio_path = (root_.path() / "nothing.wav").string();
  EXPECT_EQ(transcribe_audio(services_, request, env_).error(), "Audio file not found: " + request.audio_path);
  // The record of the command's argument: unknown members ignored, the required ones named.
  auto read = json::from_text<TranscribeRequest>(R"({"sceneId":"s","audioPath":"/a.wav","translate":null,"x":1})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->translate.has_value());
  EXPECT_NE(json::from_text<TranscribeRequest>(R"({"sceneId":"s"})").error().text().find("missing field `audioPath`"),
            std::string::npos);
}

TEST_F(LocalRoute, AfterTheCleanUpTheCloudIsTheOnlyRoute) {
  ASSERT_TRUE(transcribe_captured_audio(services_, speech_, "default", env_));
  ASSERT_TRUE(cleanup_all_resources(services_));
  EXPECT_FALSE(asr::model_manager_in(**services_.model_manager->lock()));
  auto r = transcribe_captured_audio(services_, speech_, "default", env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model manager not initialized; cloud ASR failed: CLOUD_ASR_UNAUTHENTICATED");
  EXPECT_TRUE(cleanup_all_resources(services_));  // nothing left: still fine
  services_.model_manager->set_poisoned(true);
  EXPECT_EQ(cleanup_all_resources(services_).error(), "Failed to lock model manager: poisoned lock: another task failed inside");
  services_.model_manager->set_poisoned(false);
}

}  // namespace
}  // namespace pelzan::dictation
