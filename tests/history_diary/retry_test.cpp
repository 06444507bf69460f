// The retry of a record's stored audio through the recognition library with a small English
// model (a PocketSphinx grammar of the fixture's sentences), in a private temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "config/services.hpp"
#include "dictation/recognition.hpp"
#include "dictation/wav.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "history/diary.hpp"
#include "history/fixture.hpp"
#include "text/text.hpp"

namespace pelzan::history::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RetryTest : public HistoryTest {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }

  fs::path tmp_ = root_ / "tmp";
  EnvVar tmpdir_{"TMPDIR", tmp_.string()};
  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  config::AppServices services_ = config::make_app_services(config_);
  std::vector<std::int16_t> speech_;

  void SetUp() override {
    HistoryTest::SetUp();
    fs::create_directories(tmp_);
    const fs::path models = root_ / "data" / "pelzan" / "User Data" / "models";
    fs::create_directories(models);
    gguf_writer::GgufBuilder b;
    b.add_string("general.architecture", "pocketsphinx")
        .add_string("general.name", "test speech model")
        .add_string_array("general.languages", {"en"})
        .add_string("pocketsphinx.grammar", (fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.gram").string());
    ASSERT_TRUE(b.write_file(models / "speech-q8_0.gguf"));
    {
      auto cfg = config_->lock();
      (*cfg)->global_model_config.asr_model = config::ModelRef{"speech", std::string("q8_0")};
    }
    services_.model_manager = asr::init_model_manager(config_);
    auto samples = dictation::decode_wav_file(fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.wav");
    ASSERT_TRUE(samples) << samples.error();
    for (float f : *samples) speech_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(f, -1.0f, 1.0f) * 32767.0f)));
    ASSERT_TRUE(set_audio_history_enabled(true));
  }

  // A record with the given samples stored as its audio.
  std::string record_with_audio(const std::string& content, std::vector<std::int16_t> samples) {
    auto r = add_history_record({content, 1, 1, static_cast<std::uint64_t>(local_ms(2024, 6, 15, 9)), std::nullopt});
    EXPECT_TRUE(r) << r.error();
    clock_->advance(std::chrono::milliseconds(1));
    const auto ticket = tap_->file(std::move(samples));
    auto attached = attach_history_audio(r->id, ticket);
    EXPECT_TRUE(attached && *attached);
    return r->id;
  }
  std::optional<std::string> retry_text_of(const std::string& id) {
    auto items = list_history_audio();
    EXPECT_TRUE(items) << items.error();
    for (const auto& i : *items)
      if (i.history_id == id) return i.retry_text;
    return std::nullopt;
  }
  void expect_no_temporary_file() {
    for (const auto& e : fs::directory_iterator(tmp_))
      EXPECT_FALSE(e.path().filename().string().starts_with("pelzan-history-retry-")) << e.path();
  }
};

TEST_F(RetryTest, TheStoredAudioIsRecognisedAgainBesideTheRecord) {
  const std::string id = record_with_audio("what was delivered", speech_);
  auto text = retry_history_audio(services_, id, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("open the window please"));
  EXPECT_EQ(*text, std::string(pelzan::text::trim(*text)));
  EXPECT_EQ(retry_text_of(id), *text);
  auto history = load_history();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->at(0).content, "what was delivered");
  expect_no_temporary_file();

  const std::string quiet = record_with_audio("silence", std::vector<std::int16_t>(16000, 0));
  EXPECT_EQ(retry_history_audio(services_, quiet, std::string("default")).error(), "Nothing recognised");
  EXPECT_EQ(retry_text_of(quiet), std::nullopt);
  expect_no_temporary_file();

  EXPECT_EQ(retry_history_audio(services_, "no-such-record", std::nullopt).error(), "No recording for this history item");
  {
    auto cfg = config_->lock();
    (*cfg)->global_model_config.asr_model = config::ModelRef{"missing", std::nullopt};
  }
  EXPECT_THAT(retry_history_audio(services_, id, std::nullopt).error(), HasSubstr("Failed to get model: "));
  EXPECT_EQ(retry_text_of(id), *text);
  expect_no_temporary_file();
}

// The recognition reads its clock once the model is in hand, just before it runs: the audio is
// deleted at that moment, while the retry is under way.
class DeletingClock final : public core::Clock {
 public:
  explicit DeletingClock(std::function<void()> on_read) : on_read_(std::move(on_read)) {}
  core::SteadyTime now() const override {
    fire();
    return std::chrono::steady_clock::now();
  }
  core::WallTime wall_now() const override {
    fire();
    return std::chrono::system_clock::now();
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, core::SteadyTime,
                  const std::function<bool()>&) const override {
    return false;
  }

 private:
  void fire() const {
    if (on_read_) std::exchange(on_read_, nullptr)();
  }
  mutable std::function<void()> on_read_;
};

TEST_F(RetryTest, AudioDeletedDuringTheRetryStillGivesTheText) {
  const std::string id = record_with_audio("to be deleted", speech_);
  bool deleted = false;
  dictation::RecognitionEnvironment env;
  env.clock = std::make_shared<DeletingClock>([&] { deleted = delete_history_audio(id).has_value(); });
  auto text = retry_history_audio(services_, id, std::nullopt, env);
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("open the window please"));
  auto items = list_history_audio();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  expect_no_temporary_file();
}

TEST_F(RetryTest, TemporaryFilesAreExclusiveAndPrivate) {
  auto a = create_retry_temp_file(1718440000000);
  auto b = create_retry_temp_file(1718440000000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->first, b->first);
  EXPECT_TRUE(fs::path(a->first).filename().string().starts_with("pelzan-history-retry-1718440000000-"));
  EXPECT_EQ(fs::path(a->first).parent_path(), tmp_);
  EXPECT_EQ(fs::status(a->first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::close(a->second);
  ::close(b->second);
  EXPECT_TRUE(create_retry_temp_file(-5)->first.find("pelzan-history-retry-0-") != std::string::npos);
  EnvVar gone("TMPDIR", (root_ / "missing").string());
  EXPECT_THAT(create_retry_temp_file(1).error(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace pelzan::history::test
