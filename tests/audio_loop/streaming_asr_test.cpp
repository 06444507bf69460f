// The streaming worker over the real recognition backend and model manager: a test model that
// the recognition library really loads (its PocketSphinx engine with a small grammar).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "audio/streaming_asr.hpp"
#include "config/app_config.hpp"
#include "fakes.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "support/env.hpp"

namespace pelzan::audio {
namespace {

namespace fs = std::filesystem;
using testing::RecordedEvents;

class StreamingAsr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }
  void SetUp() override {
    const fs::path models = root_ / "data" / "pelzan" / "User Data" / "models";
    fs::create_directories(models);
    gguf_writer::GgufBuilder b;
    b.add_string("general.architecture", "pocketsphinx")
        .add_string("general.name", "test speech model")
        .add_string_array("general.languages", {"en"})
        .add_string("pocketsphinx.grammar", std::string(PELZAN_TEST_DATA_DIR) + "/speech/sentences.gram");
    auto written = b.write_file(models / "speech-q8_0.gguf");
    ASSERT_TRUE(written) << written.error();
    auto cfg = config_->lock();
    ASSERT_TRUE(cfg);
    (*cfg)->global_model_config.asr_model = config::ModelRef{"speech", std::string("q8_0")};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs a worker over `slot`, feeds `audio` in 512-sample frames and answers the reply.
  std::optional<std::optional<std::string>> stream(std::shared_ptr<asr::ModelManagerSlot> slot,
                                                   std::span<const float> audio) {
    core::Channel<StreamMessage> channel;
    StreamSender tx(channel);
    std::thread worker([&] {
      streaming_worker_loop(StreamingWorkerArgs{make_streaming_model_source(slot), StreamReceiver(channel), events_,
                                                "scene", active_, 3, transcript_, core::system_clock()});
    });
    for (std::size_t at = 0; at < audio.size(); at += 512)
      (void)tx.send(StreamAudio{std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                   audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + 512, audio.size())))});
    auto [reply, rx] = core::OneShot<std::optional<std::string>>::make();
    (void)tx.send(StreamFinalize{std::move(reply)});
    auto answer = rx.recv();
    worker.join();
    return answer;
  }

  fs::path root_ = testsupport::make_temp_dir("streaming-asr");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::Poisonable<StreamingTranscript>> transcript_ =
      std::make_shared<core::Poisonable<StreamingTranscript>>();
};

TEST_F(StreamingAsr, StreamsSpeechThroughTheGlobalModel) {
  auto slot = asr::init_model_manager(config_);
  const auto speech = testsupport::read_fixture_wav(fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.wav");
  ASSERT_FALSE(speech.empty());
  auto answer = stream(slot, speech);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  for (const char* word : {"window", "weather", "kitchen", "lights"})
    EXPECT_NE((*answer)->find(word), std::string::npos) << **answer;
  EXPECT_FALSE(events_->payloads("streaming-text-update").empty());
  EXPECT_TRUE(events_->payloads("streaming-error").empty());
  EXPECT_FALSE(active_->load());
  // The stream has ended and released the session: whole-utterance recognition runs again.
  auto model = asr::get_global_asr_model_in_slot(*slot, "scene");
  ASSERT_TRUE(model) << model.error();
  EXPECT_TRUE(asr::transcribe_cpp_run((*model)->backend.transcribe_cpp(), std::span(speech).first(16'000), {}));
}

TEST_F(StreamingAsr, AnEmptySlotOrAMissingModelIsReported) {
  auto empty = std::make_shared<asr::ModelManagerSlot>();
  EXPECT_FALSE(stream(empty, {}));  // the worker ended without reading its channel
  auto missing = asr::init_model_manager(config_);
  (*config_->lock())->global_model_config.asr_model = config::ModelRef{"absent", std::nullopt};
  EXPECT_FALSE(stream(missing, {}));
  auto errors = events_->payloads("streaming-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], R"({"error":"ModelManager not available","savedText":"","session":3})");
  EXPECT_NE(errors[1].find("absent"), std::string::npos) << errors[1];
}

}  // namespace
}  // namespace pelzan::audio
