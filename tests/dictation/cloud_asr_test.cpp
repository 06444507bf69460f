// The cloud route of the recognition call against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dictation/cloud_asr.hpp"
#include "dictation/recognition.hpp"
#include "dictation/wav.hpp"

namespace pelzan::dictation {
namespace {

using namespace std::chrono_literals;

struct Token final : CloudSession {
  std::optional<std::string> token() const override { return "secret-token"; }
};

// The cloud recognition endpoint, answering as the test says.
class FakeCloud {
 public:
  FakeCloud() {
    server_.Post("/v1/asr/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock g(mutex_);
      ++requests_;
      authorization_ = req.get_header_value("Authorization");
      content_type_ = req.get_header_value("Content-Type");
      language_ = req.get_header_value("X-Pelzan-Language");
      body_ = req.body;
      if (hang_) {
        cv_.wait_for(g, 5s, [&] { return !hang_; });
        return;
      }
      res.status = status_;
      res.set_content(answer_, answer_type_.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeCloud() {
    {
      std::lock_guard g(mutex_);
      hang_ = false;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard g(mutex_);
    status_ = status;
    answer_ = std::move(body);
    answer_type_ = std::move(type);
  }
  void hang() {
    std::lock_guard g(mutex_);
    hang_ = true;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string authorization_, content_type_, language_, body_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string answer_ = R"({"text":""})";
  std::string answer_type_ = "application/json";
  bool hang_ = false;
  int requests_ = 0;
};

class CloudRoute : public ::testing::Test {
 protected:
  FakeCloud cloud_;
  // No model manager: the local route is unavailable and the call goes to the cloud.
  config::AppServices services_ = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  RecognitionEnvironment env_;

  void SetUp() override {
    env_.session = std::make_shared<Token>();
    env_.api_base = [this] { return cloud_.base(); };
    auto client = config::HttpClient::build(config::HttpClientOptions{.timeout = 1500ms});
    ASSERT_TRUE(client) << client.error();
    env_.cloud_client = [c = *client]() -> std::expected<config::HttpClient, std::string> { return c; };
  }
  void set_language(std::string model, std::string language) {
    auto cfg = services_.config->lock();
    (*cfg)->global_model_config.asr_model.model_id = model;
    (*cfg)->model_language_prefs[model] = std::move(language);
  }
  std::expected<CapturedTranscript, std::string> run(std::vector<float> samples = std::vector<float>(1600, 0.25f)) {
    return transcribe_captured_audio(services_, samples, "default", env_);
  }
};

TEST_F(CloudRoute, RequestAndAnswerWithAnExtraKey) {
  set_language("m", "  ");
  cloud_.answer(200, R"({"text":"軟體 ok","extra":1})");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "软件 ok");  // post-processed like a local result
  EXPECT_EQ(r->model_id, "pelzan-cloud-asr");
  EXPECT_EQ(r->device, "Cloud");
  EXPECT_EQ(r->audio_ms, 100u);
  EXPECT_EQ(cloud_.authorization_, "Bearer secret-token");
  EXPECT_EQ(cloud_.content_type_, "audio/wav");
  EXPECT_EQ(cloud_.language_, "auto");  // blanks only: auto
  EXPECT_EQ(cloud_.body_, encode_upload_wav(std::vector<float>(1600, 0.25f)));

  set_language("m", " zh ");
  ASSERT_TRUE(run());
  EXPECT_EQ(cloud_.language_, "zh");
  // Empty input uploads the 44-byte header alone.
  ASSERT_TRUE(run({}));
  EXPECT_EQ(cloud_.body_.size(), 44u);
}

TEST_F(CloudRoute, FailuresNameTheLocalReasonAndTheCloudCode) {
  const std::string local = "Model manager not initialized; cloud ASR failed: ";
  struct Row {
    int status;
    std::string body, type, error;
  };
  const Row rows[] = {
      {200, "<html><body>hello</body></html>", "text/html", local + "CLOUD_ASR_INVALID_JSON: "},
      {200, R"({"txt":"x"})", "application/json", local + "CLOUD_ASR_INVALID_JSON: missing field `text`"},
      {401, R"({"text":"x"})", "application/json", local + "CLOUD_ASR_HTTP_401"},
      {500, "oops", "text/plain", local + "CLOUD_ASR_HTTP_500"},
  };
  for (const Row& row : rows) {
    cloud_.answer(row.status, row.body, row.type);
    auto r = run();
    ASSERT_FALSE(r) << row.status;
    EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
  }
  EXPECT_EQ(parse_cloud_asr_answer(R"({"text":""})").value(), "");
}

TEST_F(CloudRoute, TimeOut) {
  cloud_.hang();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Model manager not initialized; cloud ASR failed: CLOUD_ASR_REQUEST_FAILED: "))
      << r.error();
}

TEST_F(CloudRoute, SignedOutAndRefusedAddressesSendNothing) {
  env_.session = nullptr;  // signed out
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model manager not initialized; cloud ASR failed: CLOUD_ASR_UNAUTHENTICATED");

  // The session token never goes over plain http to a host of the network.
  env_.session = std::make_shared<Token>();
  env_.api_base = [] { return std::string("http://192.0.2.1"); };
  r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Model manager not initialized; cloud ASR failed: CLOUD_ASR_REQUEST_FAILED: "));
  EXPECT_EQ(cloud_.requests(), 0);

  // A client that could not be built.
  env_.cloud_client = []() -> std::expected<config::HttpClient, std::string> {
    return std::unexpected(std::string("no TLS"));
  };
  r = run();
  EXPECT_EQ(r.error(), "Model manager not initialized; cloud ASR failed: CLOUD_ASR_CLIENT_ERROR: no TLS");
}

TEST(CloudClient, BuiltOnceWithTheTwentySecondLimit) {
  EXPECT_EQ(cloud_asr_client_options().timeout, std::chrono::milliseconds(20'000));
  EXPECT_TRUE(cloud_asr_client_options().user_agent.empty());
  auto a = cloud_asr_client();
  auto b = cloud_asr_client();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
}

}  // namespace
}  // namespace pelzan::dictation
