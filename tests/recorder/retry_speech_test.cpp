// One re-transcription end to end: the speech fixture as a recording's audio, the shipped
// English model through the dictation's recognition call, the result stored "ready".
#include <gtest/gtest.h>

#include <fstream>

#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "config/paths.hpp"
#include "fixture.hpp"
#include "recorder/commands.hpp"
#include "state/app_state.hpp"
#include "support/speech.hpp"

namespace pelzan::recorder {
namespace {

using namespace recorder::testing;

class RetrySpeechTest : public RecorderTest {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }
  void SetUp() override { config::reset_app_data_dir_for_tests(); }
  void TearDown() override {
    RecorderTest::TearDown();
    config::reset_app_data_dir_for_tests();
  }
};

TEST_F(RetrySpeechTest, TheKeptAudioIsRecognisedAgain) {
  const fs::path shipped = fs::path(PELZAN_BINARY_DIR) / "resources/models/pocketsphinx-en-us-F32.gguf";
  ASSERT_TRUE(fs::exists(shipped)) << "build the pelzan_english_model target";
  const fs::path models = root_ / "data" / "pelzan" / "User Data" / "models";
  fs::create_directories(models);
  fs::copy_file(shipped, models / shipped.filename());
  auto config = config::make_config_handle(config::default_app_config());
  config->lock().value()->global_model_config.asr_model = config::ModelRef{"pocketsphinx-en-us", "F32"};
  services_ = std::make_shared<config::AppServices>(config::make_app_services(config));
  services_->model_manager = asr::init_model_manager(config);
  auto h = framework::testing::Harness::start(
      [&](framework::Builder& b) {
        b.manage(services_);
        b.manage(std::make_shared<state::AppState>());
      },
      framework::testing::HarnessOptions{.fake_clock = false});
  ASSERT_TRUE(h) << h.error();
  harness_ = std::move(*h);

  Record r = make_record(kA, RecordStatus::Failed, "");
  r.audio_available = true;
  r.error = "RECORDER_ASR_FAILED";
  insert(r);
  auto audio = recording_audio_path(kA);
  ASSERT_TRUE(audio);
  fs::copy_file(fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.wav", *audio);

  ASSERT_TRUE(recorder_retry_transcript(app(), kA));
  ASSERT_TRUE(harness_->wait_for_event("recorder-changed", 2, std::chrono::seconds{120}));
  const Record done = *stored(kA);
  EXPECT_EQ(done.status, RecordStatus::Ready) << done.error.value_or("");
  std::ifstream ref_file(fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.txt");
  std::string reference((std::istreambuf_iterator<char>(ref_file)), {});
  const double wer = testsupport::word_error_rate(reference, done.transcript);
  EXPECT_LE(wer, 0.25) << done.transcript;
  EXPECT_EQ(harness_->events_named("recorder-changed").size(), 2u);
}

}  // namespace
}  // namespace pelzan::recorder
