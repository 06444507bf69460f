// The account commands through the real dispatcher, against the fake cloud, with the front
// end's argument shapes: sign-in by code and by browser, sign-out, links, dictation checks.
#include <gtest/gtest.h>

#include "cloud/support.hpp"
#include "cloud/sync/local.hpp"
#include "cloud/sync/queue.hpp"
#include "config/config_file.hpp"
#include "history/history.hpp"
#include "support/faults.hpp"
#include "support/log_capture.hpp"

namespace pelzan::cloud::testing {
namespace {

using testsupport::ScriptedReply;

class CloudCommands : public CloudTest {
 protected:
  void set_llm(const std::string& provider, const std::string& model) {
    auto config = services_->config->lock();
    ASSERT_TRUE(config);
    (*config)->global_model_config.llm.provider_id = provider;
    (*config)->global_model_config.llm.model = model;
  }
  std::pair<std::string, std::string> llm() {
    auto config = services_->config->lock();
    return {(*config)->global_model_config.llm.provider_id, (*config)->global_model_config.llm.model};
  }
  Json config_file() { return Json::parse(read_file(user_data() / "config.json")); }
  Json session_json() { return Json::parse(read_file(session_file())); }
  // Waits until the event has been emitted `count` times.
  void await_event(std::string_view name, std::size_t count = 1) {
    ASSERT_TRUE(harness_->wait_for_event(name, count)) << name;
  }
};

TEST_F(CloudCommands, AllTenAnswerThroughTheDispatcher) {
  for (const char* name : {"pelzan_auth_start", "pelzan_auth_verify", "pelzan_auth_status", "pelzan_me", "pelzan_logout",
                           "pelzan_desktop_login_url", "pelzan_billing_url", "pelzan_invite_link",
                           "pelzan_dictation_decision", "pelzan_dictation_options", "history_sync_status",
                           "history_sync_enable", "history_sync_disable", "history_sync_now"}) {
    auto r = invoke(name, Json::object());
    EXPECT_EQ(r.json.find("not available in this build"), std::string::npos) << name << ": " << r.json;
  }
}

TEST_F(CloudCommands, StartTrimsTheAddressAndRefusesOneWithoutAnAtSign) {
  auto r = invoke("pelzan_auth_start", {{"email", "  me@example.com \t"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["devCode"], "123456");
  auto sent = cloud_.requests_to("/v1/auth/email/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"me@example.com"})");
  EXPECT_FALSE(sent[0].has_header("authorization"));

  cloud_.clear_requests();
  for (const char* bad : {"me.example.com", "   ", ""}) {
    auto refused = invoke("pelzan_auth_start", {{"email", bad}});
    EXPECT_EQ(refused.error(), "邮箱格式不对") << bad;
  }
  EXPECT_TRUE(cloud_.requests().empty());

  cloud_.script("POST", "/v1/auth/email/start", {429, "application/json", "{}"});
  EXPECT_EQ(invoke("pelzan_auth_start", {{"email", "me@example.com"}}).error(), "请求太频繁，请稍后再试");
}

TEST_F(CloudCommands, VerifySignsInAndMakesTheCloudTheDefaultModel) {
  auto r = invoke("pelzan_auth_verify", {{"email", " me@example.com "}, {"code", " 123456 "}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["loggedIn"], true);
  EXPECT_EQ(r.value()["email"], "me@example.com");
  EXPECT_EQ(r.value()["me"]["user"]["email"], "me@example.com");
  EXPECT_EQ(r.value()["apiBase"], cloud_.base());
  EXPECT_EQ(cloud_.requests_to("/v1/auth/email/verify")[0].body, R"({"email":"me@example.com","code":"123456"})");
  EXPECT_EQ(session_json()["email"], "me@example.com");
  EXPECT_EQ(session_json()["userId"], "user-1");
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"pelzan", "pelzan-default"}));
  EXPECT_EQ(config_file()["globalModelConfig"]["llm"]["providerId"], "pelzan");
  await_event("pelzan-auth-changed");
  EXPECT_EQ(payloads("pelzan-auth-changed"), std::vector<std::string>{"true"});
  EXPECT_EQ(harness_->events_named("pelzan-config-updated").size(), 1u);

  // The status command answers the same without a request.
  cloud_.clear_requests();
  auto status = invoke("pelzan_auth_status");
  EXPECT_EQ(status.value()["email"], "me@example.com");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudCommands, VerifyFailures) {
  EXPECT_EQ(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "000000"}}).error(), "验证码不对或已过期");
  cloud_.script("POST", "/v1/auth/email/verify", {401, "application/json", R"({"error":"quota_exceeded"})"});
  EXPECT_EQ(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "1"}}).error(), "验证码不对或已过期");
  cloud_.script("POST", "/v1/auth/email/verify", {500, "application/json", R"({"error":"down"})"});
  EXPECT_EQ(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "1"}}).error(), "服务器返回 500：down");
  cloud_.script("POST", "/v1/auth/email/verify", {200, "application/json", R"({"token":5})"});
  EXPECT_EQ(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "1"}}).error(), "服务器没有返回 token");
  EXPECT_FALSE(load_cloud_session());
  EXPECT_TRUE(harness_->events_named("pelzan-auth-changed").empty());
}

TEST_F(CloudCommands, VerifyWithoutUserTakesTheAddressFromTheAccountRecord) {
  const std::string token = cloud_.issue_token("late@example.com");
  cloud_.script("POST", "/v1/auth/email/verify", {200, "application/json", R"({"token":")" + token + R"("})"});
  auto r = invoke("pelzan_auth_verify", {{"email", "typed@example.com"}, {"code", "1"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["email"], "late@example.com");
  EXPECT_EQ(session_json(), (Json{{"token", token}, {"email", "late@example.com"}, {"userId", ""}}));

  // An id that is a number keeps userId "".
  reset_cloud_account_for_tests();
  cloud_.script("POST", "/v1/auth/email/verify",
                {200, "application/json", R"({"token":")" + token + R"(","user":{"email":"x@example.com","id":42}})"});
  ASSERT_TRUE(invoke("pelzan_auth_verify", {{"email", "x@example.com"}, {"code", "1"}}).ok);
  EXPECT_EQ(session_json()["userId"], "");
  EXPECT_EQ(session_json()["email"], "x@example.com");
}

// Sign-out whose write of config.json fails answers the error and leaves the configuration as
// the file has it: the cloud stays the chosen provider in memory too, and nothing is announced.
TEST_F(CloudCommands, ASignOutWhoseConfigWriteFailsLeavesTheConfigurationAsItWas) {
  set_llm("", "");
  ASSERT_TRUE(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "123456"}}).ok);
  ASSERT_EQ(llm().first, "pelzan");
  const std::string file_before = read_file(user_data() / "config.json");
  harness_->clear_event_log();
  framework::testing::InvokeResult out;
  {
    testsupport::FileSizeLimit limit(64);  // config.json cannot be written whole
    out = invoke("pelzan_logout");
  }
  ASSERT_FALSE(out.ok);
  EXPECT_NE(out.error().find("File too large"), std::string::npos) << out.error();
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"pelzan", "pelzan-default"}));
  EXPECT_EQ(read_file(user_data() / "config.json"), file_before);
  EXPECT_TRUE(harness_->events_named("pelzan-config-updated").empty());
}

TEST_F(CloudCommands, TheDefaultModelAtSignInAndSignOut) {
  struct Case {
    std::string provider, model;
    std::pair<std::string, std::string> want;
    bool updated;
  };
  const Case cases[] = {
      {"openai", "gpt-x", {"openai", "gpt-x"}, false},
      {"openai", "", {"pelzan", "pelzan-default"}, true},
      {"", "", {"pelzan", "pelzan-default"}, true},
  };
  for (const auto& c : cases) {
    reset_cloud_account_for_tests();
    harness_->clear_event_log();
    set_llm(c.provider, c.model);
    ASSERT_TRUE(invoke("pelzan_auth_verify", {{"email", "me@example.com"}, {"code", "123456"}}).ok);
    EXPECT_EQ(llm(), c.want) << c.provider << "/" << c.model;
    EXPECT_EQ(harness_->events_named("pelzan-config-updated").size(), c.updated ? 1u : 0u) << c.provider;
  }

  // Sign-out with the cloud chosen: both cleared, the file written, the two events in order.
  harness_->clear_event_log();
  cloud_.clear_requests();
  auto out = invoke("pelzan_logout");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  EXPECT_EQ(cloud_.requests_to("/v1/auth/logout").size(), 1u);
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(config_file()["globalModelConfig"]["llm"]["providerId"], "");
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"pelzan-config-updated", "pelzan-auth-changed"}));
  EXPECT_EQ(payloads("pelzan-auth-changed"), std::vector<std::string>{"false"});
  EXPECT_EQ(invoke("pelzan_auth_status").value()["me"], nullptr);

  // Signed out: nothing sent, the event all the same; another provider is kept.
  harness_->clear_event_log();
  cloud_.clear_requests();
  set_llm("openai", "gpt-x");
  EXPECT_TRUE(invoke("pelzan_logout").ok);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"openai", "gpt-x"}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"pelzan-auth-changed"});
}

TEST_F(CloudCommands, AtStartOnlyASignedInUserGetsTheCloudModel) {
  set_llm("", "");
  load_session_at_start(h().app());
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"", ""}));
  sign_in_as("me@example.com");
  load_session_at_start(h().app());
  EXPECT_EQ(llm(), (std::pair<std::string, std::string>{"pelzan", "pelzan-default"}));
  EXPECT_EQ(config_file()["globalModelConfig"]["llm"]["model"], "pelzan-default");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudCommands, MeRefreshesWhenSignedInOnly) {
  auto out = invoke("pelzan_me");
  EXPECT_EQ(out.value()["loggedIn"], false);
  EXPECT_TRUE(cloud_.requests().empty());
  sign_in_as("me@example.com");
  auto in = invoke("pelzan_me");
  EXPECT_EQ(in.value()["me"]["quota"]["period"], "day");
  cloud_.revoke_all_tokens();
  EXPECT_EQ(invoke("pelzan_me").error(), "登录已失效，请重新登录");
  EXPECT_EQ(invoke("pelzan_auth_status").value()["loggedIn"], false);
}

// The running application with its shell: deep links reach the program's sign-in hook.
class CloudShell : public CloudCommands {
 protected:
  bool with_shell() const override { return true; }
};

TEST_F(CloudShell, EverySignInChangeWakesTheHistorySync) {
  core::FakeClock idle;
  EXPECT_FALSE(sync_->wakeup.wait_for(idle, core::Millis{0}));
  ASSERT_TRUE(h().app().emit("pelzan-auth-changed", nlohmann::json(false)));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(sync_->wakeup.wait_for(idle, core::Millis{0}));
}

TEST_F(CloudShell, BrowserSignInEndToEnd) {
  auto url = invoke("pelzan_desktop_login_url");
  ASSERT_TRUE(url.ok);
  const std::string login = url.value().get<std::string>();
  const std::string prefix = cloud_.base() + "/login?desktop=1&state=";
  ASSERT_TRUE(login.starts_with(prefix)) << login;
  const std::string state = login.substr(prefix.size());
  EXPECT_EQ(state.size(), 36u);

  // The browser follows the address; the web site answers with the deep link.
  auto client = config::HttpClient::build({.redirects = config::RedirectPolicy::None});
  ASSERT_TRUE(client);
  auto page = client->send({.url = login});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  const std::string link = page->header("Location").value_or("");
  ASSERT_TRUE(link.starts_with("pelzan://auth?token=")) << link;

  // The operating system hands the link to the running application.
  ASSERT_TRUE(h().open_deep_links({link}));
  await_event("pelzan-auth-changed");
  EXPECT_EQ(harness_->events_named("pelzan-auth-processing").size(), 1u);
  auto status = invoke("pelzan_auth_status").value();
  EXPECT_EQ(status["loggedIn"], true);
  EXPECT_EQ(status["email"], "browser@example.com");
  EXPECT_EQ(session_json()["userId"], "");
}

TEST_F(CloudCommands, DeepLinkTable) {
  const std::string token = cloud_.issue_token("me@example.com");
  const std::string stale = "登录链接已失效，请在 App 里重新点「浏览器登录」";
  auto fresh_state = [&] {
    const std::string login = invoke("pelzan_desktop_login_url").value().get<std::string>();
    return login.substr(login.find("state=") + 6);
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& state)> link;
    bool signs_in;
    bool error;
  };
  const Case cases[] = {
      {"trailing slash, reversed members", [&](auto& s) { return "pelzan://auth/?state=" + s + "&token=" + token; }, true, false},
      {"no // after the scheme", [&](auto& s) { return "pelzan:auth?token=" + token + "&state=" + s; }, true, false},
      {"last member counts", [&](auto& s) { return "pelzan://auth?token=x&state=" + s + "&token=" + token; }, true, false},
      {"another target", [&](auto& s) { return "pelzan://settings?token=" + token + "&state=" + s; }, false, false},
      {"another scheme", [&](auto& s) { return "https://auth?token=" + token + "&state=" + s; }, false, false},
      {"no token", [&](auto& s) { return "pelzan://auth?state=" + s; }, false, false},
      {"another state", [&](auto&) { return "pelzan://auth?token=" + token + "&state=other"; }, false, false},
  };
  for (const auto& c : cases) {
    reset_cloud_account_for_tests();
    (void)save_cloud_session(std::nullopt);
    harness_->clear_event_log();
    const std::string state = fresh_state();
    handle_login_deep_link(h().app(), c.link(state));
    if (c.signs_in) {
      await_event("pelzan-auth-changed");
      EXPECT_EQ(load_cloud_session()->token, token) << c.name;
    } else {
      harness_->flush();
      EXPECT_TRUE(harness_->events_named("pelzan-auth-changed").empty()) << c.name;
      EXPECT_FALSE(load_cloud_session()) << c.name;
    }
    EXPECT_EQ(payloads("pelzan-auth-error"), c.error ? std::vector<std::string>{Json(stale).dump()} : std::vector<std::string>{})
        << c.name;
  }

  // Only the matching link takes the pending state: a link of the first of two addresses
  // leaves the second waiting unannounced; the same link twice, and a link with no address
  // made in this process, are refused with the message.
  reset_cloud_account_for_tests();
  (void)save_cloud_session(std::nullopt);
  harness_->clear_event_log();
  const std::string first = fresh_state();
  const std::string second = fresh_state();
  handle_login_deep_link(h().app(), "pelzan://auth?token=" + token + "&state=" + first);
  harness_->flush();
  EXPECT_FALSE(load_cloud_session());
  EXPECT_TRUE(harness_->events_named("pelzan-auth-error").empty());
  const std::string link = "pelzan://auth?token=" + token + "&state=" + second;
  handle_login_deep_link(h().app(), link);
  handle_login_deep_link(h().app(), link);
  await_event("pelzan-auth-changed");
  EXPECT_EQ(payloads("pelzan-auth-error"), std::vector<std::string>{Json(stale).dump()});
  reset_pending_login_for_tests();
  handle_login_deep_link(h().app(), link);
  EXPECT_EQ(harness_->events_named("pelzan-auth-error").size(), 2u);
}

// Any web page can send the browser to a pelzan:// link: links that do not carry this
// sign-in's state, whatever token they bring, leave it waiting, and the genuine link that
// follows signs in.
TEST_F(CloudCommands, ForgedLinksLeaveTheSignInWaiting) {
  testsupport::LogCapture log("pelzan::commands::pelzan_cloud");
  const std::string mine = cloud_.issue_token("me@example.com");
  const std::string strangers = cloud_.issue_token("stranger@example.com");
  const std::string login = invoke("pelzan_desktop_login_url").value().get<std::string>();
  const std::string state = login.substr(login.find("state=") + 6);
  harness_->clear_event_log();
  for (const std::string& forged :
       {"pelzan://auth?token=" + strangers + "&state=other", "pelzan://auth?token=" + strangers + "&state=",
        "pelzan://auth?token=" + strangers + "&state=" + state.substr(0, 35), "pelzan://auth?token=" + strangers,
        "pelzan://auth?state=" + state}) {
    handle_login_deep_link(h().app(), forged);
  }
  harness_->flush();
  EXPECT_FALSE(load_cloud_session());
  EXPECT_TRUE(harness_->events_named("pelzan-auth-error").empty());
  EXPECT_TRUE(harness_->events_named("pelzan-auth-processing").empty());
  EXPECT_EQ(log.count("[pelzan] deep link state mismatch, ignoring"), 3u);

  handle_login_deep_link(h().app(), "pelzan://auth?token=" + mine + "&state=" + state);
  await_event("pelzan-auth-changed");
  EXPECT_EQ(load_cloud_session()->token, mine);
  EXPECT_EQ(invoke("pelzan_auth_status").value()["email"], "me@example.com");
  EXPECT_EQ(harness_->events_named("pelzan-auth-processing").size(), 1u);
  EXPECT_TRUE(harness_->events_named("pelzan-auth-error").empty());
}

TEST_F(CloudCommands, DeepLinkTokensAreFormDecoded) {
  const std::string login = invoke("pelzan_desktop_login_url").value().get<std::string>();
  const std::string state = login.substr(login.find("state=") + 6);
  // The account request fails (not with 401), so the session keeps the token as decoded.
  cloud_.script("GET", "/v1/me", {500, "application/json", "{}"});
  handle_login_deep_link(h().app(), "pelzan://auth?token=a%2Bb+c&state=" + state);
  await_event("pelzan-auth-changed");
  EXPECT_EQ(load_cloud_session()->token, "a+b c");
}

TEST_F(CloudCommands, BillingLinks) {
  EXPECT_EQ(invoke("pelzan_billing_url", {{"kind", "portal"}}).error(), "未登录");
  sign_in_as("me@example.com");
  cloud_.clear_requests();
  EXPECT_EQ(invoke("pelzan_billing_url", {{"kind", "Portal"}}).error(), "bad kind");
  EXPECT_EQ(invoke("pelzan_billing_url", {{"kind", "checkout"}, {"plan", "pro_week"}}).error(), "bad plan");
  EXPECT_TRUE(cloud_.requests().empty());

  EXPECT_EQ(invoke("pelzan_billing_url", {{"kind", "portal"}, {"plan", "anything"}}).value(), cloud_.base() + "/billing/portal");
  EXPECT_EQ(cloud_.requests_to("/v1/billing/portal")[0].body, "{}");
  EXPECT_EQ(invoke("pelzan_billing_url", {{"kind", "checkout"}, {"plan", nullptr}}).value(),
            cloud_.base() + "/checkout/pro_month");
  EXPECT_EQ(cloud_.requests_to("/v1/billing/checkout")[0].body, R"({"plan":"pro_month"})");

  struct Case {
    std::string body;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {R"({"url":"https://pay.example/x?y=1"})", "https://pay.example/x?y=1"},
      {R"({"url":""})", ""},
      {R"({"url":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"x({"url":"javascript:alert(1)"})x", std::nullopt},
      {R"({"url":"file:///etc/passwd"})", std::nullopt},
      {R"({"url":"http://pay.example/"})", std::nullopt},
  };
  for (const auto& c : cases) {
    cloud_.script("POST", "/v1/billing/portal", {200, "application/json", c.body});
    auto r = invoke("pelzan_billing_url", {{"kind", "portal"}});
    if (c.want)
      EXPECT_EQ(r.value(), *c.want) << c.body;
    else
      EXPECT_EQ(r.error(), "服务器没有返回链接") << c.body;
  }
}

TEST_F(CloudCommands, InviteLinks) {
  sign_in_as("me@example.com");
  cloud_.invite_code = "A B&C";
  auto zh = invoke("pelzan_invite_link", {{"english", false}});
  ASSERT_TRUE(zh.ok) << zh.json;
  EXPECT_EQ(zh.value(), (Json{{"code", "A B&C"}, {"url", cloud_.base() + "/login/?invite=A+B%26C"}}));
  EXPECT_EQ(invoke("pelzan_invite_link", {{"english", true}}).value()["url"], cloud_.base() + "/en/login/?invite=A+B%26C");
  for (const char* body : {R"({"code":""})", R"({"code":7})", "{}"}) {
    cloud_.script("GET", "/v1/invite", {200, "application/json", body});
    EXPECT_EQ(invoke("pelzan_invite_link", {{"english", false}}).error(), "没有收到邀请码") << body;
  }
  EXPECT_TRUE(invoke("pelzan_invite_link", Json::object()).error().find("english") != std::string::npos);
}

TEST_F(CloudCommands, DictationChecksAnswerNullAndSendNothing) {
  sign_in_as("me@example.com");
  cloud_.clear_requests();
  const Json ok_calls[] = {
      {{"sceneId", "s"}, {"text", "t"}},
      {{"sceneId", "s"}, {"text", "t"}, {"hints", nullptr}},
      {{"sceneId", "s"}, {"text", "t"}, {"hints", Json::array()}},
      {{"sceneId", "s"}, {"text", "t"}, {"hints", {{{"heard", "a"}, {"options", {"b"}}, {"excerpt", nullptr}, {"x", 1}}}}},
  };
  for (const auto& args : ok_calls) {
    auto r = invoke("pelzan_dictation_decision", args);
    EXPECT_TRUE(r.ok) << args.dump() << " " << r.json;
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_FALSE(invoke("pelzan_dictation_decision", {{"sceneId", "s"}, {"text", "t"}, {"hints", {{{"options", {"b"}}}}}}).ok);
  EXPECT_FALSE(invoke("pelzan_dictation_decision", {{"sceneId", "s"}, {"text", "t"}, {"hints", {{{"heard", "a"}}}}}).ok);
  EXPECT_EQ(invoke("pelzan_dictation_options", {{"sceneId", "s"}, {"text", "t"}, {"candidates", Json::array()}}).json, "null");
  EXPECT_EQ(invoke("pelzan_dictation_options",
                   {{"sceneId", "s"}, {"text", "t"}, {"candidates", {1, "x"}}, {"confirmed", {{{"a", 1}}}}, {"propose", true}})
                .json,
            "null");
  EXPECT_FALSE(invoke("pelzan_dictation_options", {{"sceneId", "s"}, {"text", "t"}}).ok);
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace pelzan::cloud::testing

namespace pelzan::cloud::testing {
namespace {

TEST_F(CloudCommands, AnAddThroughTheDispatcherIsQueuedWhileSyncIsActive) {
  history::Services s;
  s.sync = sync::program_sync_queue();
  history::install_services(std::move(s));
  sign_in_as("me@example.com");
  {
    auto db = history::open_history_db().value();
    ASSERT_TRUE(sync::activate_history_sync(db, *sync::sync_account_key("me@example.com"), "g1"));
  }
  auto r = invoke("add_history_record", {{"content", "hello"}, {"duration", 2}, {"wordCount", 1}, {"timestamp", 1'700'000'000'000LL}});
  ASSERT_TRUE(r.ok) << r.json;
  auto db = history::open_history_db().value();
  auto st = db.prepare("SELECT id, op FROM history_sync_outbox").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), r.value()["id"].get<std::string>());
  EXPECT_EQ(st.column_text(1), "upsert");
  EXPECT_FALSE(st.step().value());
}

}  // namespace
}  // namespace pelzan::cloud::testing
