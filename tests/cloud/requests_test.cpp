// The cloud request helpers against the fake cloud: the bearer, the local sign-out on 401, the
// messages of failed answers, the quota texts, and the ports that read the session.
#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "audio/prewarm.hpp"
#include "cloud/support.hpp"
#include "config/services.hpp"
#include "dictation/cloud_asr.hpp"
#include "dictation/recognition.hpp"
#include "support/keep_alive_http_server.hpp"

namespace pelzan::cloud::testing {
namespace {

using testsupport::ScriptedReply;

class CloudRequests : public CloudTest {};

TEST_F(CloudRequests, WithoutASessionNothingIsSent) {
  EXPECT_EQ(cloud_get("/v1/me").error(), "未登录");
  EXPECT_EQ(cloud_post("/v1/invite", json::Node()).error(), "未登录");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudRequests, TheAccountRequestCarriesTheBearerAndKeepsTheRecord) {
  const std::string token = sign_in_as("me@example.com");
  ASSERT_TRUE(fetch_cloud_me());
  auto sent = cloud_.requests_to("/v1/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(sent[0].header("user-agent"), "pelzan-desktop/0.2.55");
  EXPECT_FALSE(sent[0].has_header("x-pelzan-install"));
  auto status = Json::parse(json::to_text(cloud_status()));
  EXPECT_EQ(status["me"]["user"]["email"], "me@example.com");
  EXPECT_EQ(status["me"]["quota"]["resetsAt"], 1'700'000'000'000LL);

  // A failed refresh leaves the record as it was.
  cloud_.script("GET", "/v1/me", {500, "application/json", R"({"error":"down"})"});
  EXPECT_EQ(fetch_cloud_me().error(), "服务器返回 500：down");
  EXPECT_EQ(Json::parse(json::to_text(cloud_status()))["me"], status["me"]);
}

TEST_F(CloudRequests, APostSendsCompactJson) {
  sign_in_as("me@example.com");
  auto answer = cloud_post("/v1/billing/checkout", json::parse_text(R"({ "plan" : "pro_year" })").value());
  ASSERT_TRUE(answer) << answer.error();
  auto sent = cloud_.requests_to("/v1/billing/checkout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"plan":"pro_year"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST_F(CloudRequests, A401SignsOutWhateverTheBodySays) {
  sign_in_as("me@example.com");
  cloud_.script("GET", "/v1/me", {401, "application/json", R"({"error":"quota_exceeded","quota":{"period":"day"}})"});
  EXPECT_EQ(fetch_cloud_me().error(), "登录已失效，请重新登录");
  EXPECT_FALSE(load_cloud_session());
  EXPECT_FALSE(fs::exists(session_file()));
  ASSERT_TRUE(harness_->wait_for_event("pelzan-auth-changed"));
  EXPECT_EQ(payloads("pelzan-auth-changed"), std::vector<std::string>{"false"});
}

TEST_F(CloudRequests, FailedAnswersBecomeTheirMessages) {
  sign_in_as("me@example.com");
  const std::string html = "<html>" + std::string(294, 'x');  // 300 characters
  const std::string day_quota = R"({"quota":{"limit":2000,"remaining":0,"resetsAt":0,"period":"day"}})";
  struct Case {
    ScriptedReply reply;
    std::string want;
  };
  const Case cases[] = {
      {{402, "application/json", R"({"error":"x"})"}, std::string(kGeneralQuotaMessage)},
      {{403, "application/json", R"({"error":"quota_exceeded"})"}, std::string(kGeneralQuotaMessage)},
      {{429, "text/plain", "slow down"}, "请求太频繁，请稍后再试"},
      {{500, "application/json", R"({"error":"boom"})"}, "服务器返回 500：boom"},
      {{500, "application/json", R"({"error":{"m":1}})"}, R"(服务器返回 500：{"error":{"m":1}})"},
      {{500, "text/html", html}, "服务器返回 500：" + html.substr(0, 200)},
      {{503, "text/plain", ""}, "服务器返回 503："},
  };
  for (const auto& c : cases) {
    cloud_.script("GET", "/v1/invite", c.reply);
    EXPECT_EQ(cloud_get("/v1/invite").error(), c.want) << c.reply.status << " " << c.reply.body;
  }
  cloud_.script("GET", "/v1/invite", {402, "application/json", day_quota});
  EXPECT_TRUE(cloud_get("/v1/invite").error().starts_with("今天的免费云端 AI 额度（2000 字/词）已用完，"));
  EXPECT_TRUE(load_cloud_session());

  // A 2xx whose body is not JSON: the reader's text.
  cloud_.script("GET", "/v1/invite", {200, "text/html", "<html>"});
  auto not_json = cloud_get("/v1/invite");
  ASSERT_FALSE(not_json);
  EXPECT_FALSE(not_json.error().empty());
  EXPECT_EQ(not_json.error().find("<html>"), std::string::npos);
}

TEST_F(CloudRequests, AnAnswerAfterTheTimeOutIsNotDelivered) {
  sign_in_as("me@example.com");
  set_cloud_request_timeout(std::chrono::milliseconds{100});
  ScriptedReply slow{200, "application/json", "{}"};
  slow.delay = std::chrono::milliseconds{600};
  cloud_.script("GET", "/v1/invite", slow);
  auto late = cloud_get("/v1/invite");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("连接 pelzan Cloud 失败：")) << late.error();
  EXPECT_TRUE(load_cloud_session());
}

TEST_F(CloudRequests, ARefusedConnectionIsNotDelivered) {
  sign_in_as("me@example.com");
  EnvVar dead("PELZAN_API_BASE", "http://127.0.0.1:1");
  auto answer = cloud_get("/v1/me");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("连接 pelzan Cloud 失败：")) << answer.error();
}

// A cloud server whose answer runs past its Content-Length on a connection it keeps open, the
// extra bytes arriving 50 ms after the next call went out: a sign-in start and a memory upload
// reach the server once each and answer that they were not delivered; the session stays.
TEST_F(CloudRequests, ACallThatMetTheRestOfAnEarlierAnswerArrivesOnceAndIsNotDelivered) {
  using Server = testsupport::KeepAliveHttpServer;
  using namespace std::chrono_literals;
  sign_in_as("me@example.com");
  json::Node items = json::parse_text(R"({"items":[{"id":"m1","content":"x"}]})").value();
  struct Case {
    std::string name;
    std::string path;
    std::size_t overrun;
    std::function<std::expected<json::Node, std::string>()> call;
  };
  auto sign_in_start = [] { return pelzan_auth_start("me@example.com"); };
  auto memory_upload = [&] { return cloud_post("/v1/memory/items/batch", items); };
  const std::vector<Case> cases = {
      {"sign-in start", "/v1/auth/email/start", 1, sign_in_start},
      {"sign-in start", "/v1/auth/email/start", 1024, sign_in_start},
      {"memory upload", "/v1/memory/items/batch", 1, memory_upload},
      {"memory upload", "/v1/memory/items/batch", 1024, memory_upload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.overrun) + " extra bytes");
    Server server([&](int request) -> std::vector<Server::Step> {
      const std::string answer = Server::answer("{}", "application/json");
      if (request == 0) return {{answer}, {.pause = 50ms, .after_next_request = true}, {std::string(c.overrun, 'z')}};
      return {{answer}};
    });
    EnvVar base("PELZAN_API_BASE", server.base());
    ASSERT_TRUE(cloud_get("/v1/invite"));
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "连接 pelzan Cloud 失败：Weird server reply: Received HTTP/0.9 when not allowed");
    ASSERT_TRUE(server.await_answers(2));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].request.path, c.path);
    EXPECT_TRUE(load_cloud_session());
  }
}

// Quota texts under a fixed time zone (UTC+8, no daylight saving).
class QuotaText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(QuotaText, Goldens) {
  // 2023-11-15 00:00 UTC is 08:00 in Shanghai.
  const std::string at = "1700006400000";
  const std::string far = "9000000000000000000";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"quota":{"limit":2000,"remaining":0,"resetsAt":)" + at + R"(,"period":"day"}})",
       "今天的免费云端 AI 额度（2000 字/词）已用完，本地时间 08:00恢复。本地识别和纠错照常可用，也可以在「账户」里升级 Pro。"},
      {R"({"quota":{"limit":2000,"remaining":5,"resetsAt":)" + at + R"(,"period":"day"},"required":9})",
       "这段内容约 9 字/词，超过今天剩余的 5 字/词（免费版每天 2000，本地时间 08:00重置）。本地识别和纠错照常可用，可以分段处理或在「账户」里升级 Pro。"},
      {R"({"quota":{"limit":2000,"remaining":9,"resetsAt":)" + at + R"(,"period":"day"},"required":9})",
       "今天的免费云端 AI 额度（2000 字/词）已用完，本地时间 08:00恢复。本地识别和纠错照常可用，也可以在「账户」里升级 Pro。"},
      {R"({"quota":{"limit":2000,"remaining":0,"resetsAt":)" + at + R"(,"period":"month"}})",
       "本月 Pelzan Cloud AI 额度已用完，2023-11-15 恢复。本地识别和纠错照常可用。"},
      {R"({"quota":{"limit":2000,"resetsAt":)" + at + R"(,"period":"week"}})", std::string(kGeneralQuotaMessage)},
      {R"({"quota":{"limit":1.5,"remaining":0,"resetsAt":)" + far + R"(,"period":"day"}})",
       "今天的免费云端 AI 额度（0 字/词）已用完，每天 00:00 UTC恢复。本地识别和纠错照常可用，也可以在「账户」里升级 Pro。"},
      {R"({"quota":{"resetsAt":)" + far + R"(,"period":"month"}})", "本月 Pelzan Cloud AI 额度已用完，恢复。本地识别和纠错照常可用。"},
      {R"({"quota":{"limit":10,"period":"day"}})",
       "今天的免费云端 AI 额度（10 字/词）已用完，本地时间 08:00恢复。本地识别和纠错照常可用，也可以在「账户」里升级 Pro。"},
      {R"({"quota":"day"})", std::string(kGeneralQuotaMessage)},
      {"not json", std::string(kGeneralQuotaMessage)},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_quota_error(c.body), c.want) << c.body;
}

TEST_F(CloudRequests, TheDictationPortsSeeTheSignedInUser) {
  const std::string token = sign_in_as("me@example.com");
  EXPECT_EQ(dictation::account_session()->token(), token);

  // The recording start's pre-warm.
  audio::PrewarmEnvironment pe;
  pe.session_token = [] { return dictation::account_session()->token(); };
  pe.spawn = [](std::function<void()> task) { task(); };
  audio::spawn_recording_start_task(true, pe);
  auto prewarm = cloud_.requests_to("/v1/dictation/prewarm");
  ASSERT_EQ(prewarm.size(), 1u);
  EXPECT_EQ(prewarm[0].header("authorization"), "Bearer " + token);

  // A recognition without a local model goes to the cloud with the session.
  auto services = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  const std::vector<float> samples(16'000, 0.0f);
  auto text = dictation::transcribe_captured_audio(services, samples, "default");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, cloud_.asr_text);
  auto asr = cloud_.requests_to("/v1/asr/transcriptions");
  ASSERT_EQ(asr.size(), 1u);
  EXPECT_EQ(asr[0].header("authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace pelzan::cloud::testing
