// The provider dispatch, the refresh by route, the connector context cache with its background
// refreshes, and the five connector commands through the real dispatcher on the headless
// harness. Jira stands in for the network readers: a handler server on 127.0.0.1 answers (or
// holds) its two requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connectors/commands.hpp"
#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "connectors/secrets.hpp"
#include "core/runtime.hpp"
#include "dispatch/fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "support/wait.hpp"

namespace pelzan::dispatch::testing {
namespace {

using connectors::TextMap;

// Jira's two answers; with `held`, the myself request waits for release().
class JiraServer {
 public:
  explicit JiraServer(bool held = false) {
    server_.on_request([this, held](const testsupport::RecordedRequest& r, httplib::Response& res) {
      ++requests_;
      if (held && r.path == "/rest/api/3/myself") server_.hold_here();
      res.status = 200;
      res.set_header("Content-Type", "application/json");
      res.body = r.path == "/rest/api/3/myself" ? R"({"displayName":"Me"})"
                                                 : R"({"issues":[{"key":"PROJ-7","fields":{"summary":"Do it"}}]})";
    });
  }
  std::string base() const { return server_.base(); }
  void release() { server_.release(); }
  int requests() const { return requests_; }
  // The search answers this many issues with long summaries.
  void many_issues(int n) {
    nlohmann::json issues = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      issues.push_back({{"key", "PROJ-" + std::to_string(i)}, {"fields", {{"summary", std::string(150, 'a' + i % 26)}}}});
    }
    const std::string search = nlohmann::json{{"issues", issues}}.dump();
    server_.on_request([this, search](const testsupport::RecordedRequest& r, httplib::Response& res) {
      ++requests_;
      res.status = 200;
      res.set_header("Content-Type", "application/json");
      res.body = r.path == "/rest/api/3/myself" ? R"({"displayName":"Me"})" : search;
    });
  }
  void fail_with(int status) { server_.reply(status, "application/json", R"({"message":"no"})"); }
  void answer_with(std::string body) { server_.reply(200, "application/json", std::move(body)); }

 private:
  testsupport::HandlerHttpServer server_;
  std::atomic<int> requests_{0};
};

class ConnectorCommandsTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    auto dir = config::init_app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_ = *dir;
    connectors::invalidate_connector_context_cache();
  }
  void TearDown() override {
    // Background refreshes end before the data folder goes.
    (void)pelzan::testsupport::wait_until_true([] { return connectors::refreshing_connections().empty(); });
    connectors::invalidate_connector_context_cache();
    DispatchTest::TearDown();
  }

  void put_connection(const std::string& id, TextMap config, std::optional<std::string> last_sync,
                      std::vector<connectors::Item> items, const std::string& connected_at = "2026-01-01T00:00:00+00:00",
                      std::optional<std::string> cache_connected_at = std::nullopt) {
    auto connections = connectors::load_connections_file(connectors::connections_path(dir_));
    connectors::Connection c;
    c.connected_at = connected_at;
    c.config = std::move(config);
    c.account = "me";
    c.last_sync_at = std::move(last_sync);
    c.item_count = items.size();
    connections[id] = c;
    ASSERT_TRUE(connectors::save_connections_file(connectors::connections_path(dir_), connections).has_value());
    auto cache = connectors::load_connector_cache(connectors::cache_path(dir_));
    cache[id] = connectors::CacheEntry{cache_connected_at.value_or(connected_at), std::move(items)};
    ASSERT_TRUE(connectors::save_connector_cache(connectors::cache_path(dir_), cache).has_value());
    connectors::invalidate_connector_context_cache();
  }
  static std::string ago(std::chrono::milliseconds s, core::WallTime now) { return connectors::format_rfc3339_utc(now - s); }

  fs::path dir_;
};

TEST_F(ConnectorCommandsTest, ProviderDispatchTable) {
  struct Case {
    std::string id;
    TextMap config, secrets;
    std::string error;
  };
  const std::vector<Case> cases{
      {"CalDAV", {{"serverUrl", "https://x/"}, {"username", "u"}}, {{"password", "p"}}, "这个连接还不能使用"},
      {"slack", {}, {}, "这个连接还不能使用"},
      {"caldav", {{"serverUrl", "https://x/"}, {"username", "u"}}, {}, "缺少 password"},
      {"appleCalendar", {{"serverUrl", "https://x/"}, {"username", "u"}}, {}, "缺少 password"},
      {"caldav", {{"serverUrl", " \u3000 "}, {"username", "u"}}, {{"password", "p"}}, "缺少 serverUrl"},
      {"jira", {{"siteUrl", "https://x"}}, {}, "缺少 email"},
      {"gitlab", {{"baseUrl", "https://git.example"}}, {}, "缺少 token"},
      {"obsidian", {}, {}, "缺少 vaultPath"},
  };
  for (const auto& c : cases) {
    auto got = connectors::fetch_provider_context(c.id, c.config, c.secrets, core::Runtime::global());
    ASSERT_FALSE(got.has_value()) << c.id;
    EXPECT_EQ(got.error(), c.error) << c.id;
  }
}

TEST_F(ConnectorCommandsTest, AllFiveCommandsAnswerThroughTheDispatcher) {
  start();
  auto list = invoke("pelzan_connectors_list");
  ASSERT_TRUE(list.ok) << list.error();
  EXPECT_EQ(list.value()["connectors"].size(), 50u);
  EXPECT_EQ(list.value()["credentialStore"], "file");
  const auto listed = list.value();
  for (const auto& status : listed["connectors"]) EXPECT_EQ(status["connected"], false);

  auto preview = invoke("pelzan_connectors_preview", {{"text", "anything"}});
  ASSERT_TRUE(preview.ok) << preview.error();
  EXPECT_TRUE(preview.value().is_null());
  EXPECT_EQ(invoke("pelzan_connector_refresh", {{"id", "github"}}).error(), "还没有连接");
  EXPECT_EQ(invoke("pelzan_connector_refresh", {{"id", "nope"}}).error(), "未知的连接");
  auto disconnected = invoke("pelzan_connector_disconnect", {{"id", "github"}});
  ASSERT_TRUE(disconnected.ok) << disconnected.error();
  EXPECT_EQ(disconnected.value()["connectors"].size(), 50u);

  // A vault folder never picked in a dialog is refused by the dispatcher; a chosen one that
  // has gone is the command's own refusal.
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault / ".obsidian");
  auto refused = invoke("pelzan_connector_connect",
                        {{"id", "obsidian"}, {"config", {{"vaultPath", vault.string()}}}, {"secrets", Json::object()}});
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("the path was not chosen in a file dialog"));
  grants_->grant_chosen(vault);
  testsupport::write_file(vault / "Plan.md", "# plan\nthe lighthouse plan");
  auto connected = invoke("pelzan_connector_connect",
                          {{"id", "obsidian"}, {"config", {{"vaultPath", vault.string()}}}, {"secrets", Json::object()}});
  ASSERT_TRUE(connected.ok) << connected.error();
  EXPECT_EQ(connected.value()["connected"], true);
  EXPECT_EQ(connected.value()["itemCount"], 1);
  auto shown = invoke("pelzan_connectors_preview", {{"text", "about the plan"}});
  ASSERT_TRUE(shown.ok);
  EXPECT_THAT(shown.value().get<std::string>(), ::testing::HasSubstr("- Obsidian 笔记「Plan」：# plan the lighthouse plan"));
  EXPECT_TRUE(connectors::refreshing_connections().empty());  // a preview never refreshes
  fs::remove_all(vault);
  auto gone = invoke("pelzan_connector_connect",
                     {{"id", "obsidian"}, {"config", {{"vaultPath", vault.string()}}}, {"secrets", Json::object()}});
  EXPECT_EQ(gone.error(), "找不到这个文件夹");
}

TEST_F(ConnectorCommandsTest, ConnectFormAndDisconnect) {
  JiraServer jira;
  auto& runtime = core::Runtime::global();
  const auto* descriptor = connectors::find_connector_descriptor("jira");
  EXPECT_EQ(connectors::validate_connection_form(*descriptor, {{"siteUrl", "x"}, {"email", "\u3000 "}}, {{"token", "t"}})
                .error(),
            "请填写 email");
  const auto* gitlab = connectors::find_connector_descriptor("gitlab");
  auto form = connectors::validate_connection_form(*gitlab, {{"other", "dropped"}}, {{"token", " t "}, {"x", "y"}});
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->first, (TextMap{{"baseUrl", "https://gitlab.com"}}));
  EXPECT_EQ(form->second, (TextMap{{"token", "t"}}));
  EXPECT_EQ(connectors::validate_connection_form(*gitlab, {}, {}).error(), "请填写 token");

  // A failed fetch stores nothing.
  JiraServer refusing;
  refusing.fail_with(401);
  auto failed = connectors::connector_connect_command(
      "jira", {{"siteUrl", refusing.base()}, {"email", "me@example.com"}}, {{"token", "t"}}, runtime);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(connectors::connections_path(dir_)));
  EXPECT_TRUE(connectors::load_connector_secrets().empty());

  // A reply the JSON decoder refuses is the reader's own error, and stores nothing either.
  JiraServer overflowing;
  overflowing.answer_with(R"({"displayName": 1e400})");
  auto unreadable = connectors::connector_connect_command(
      "jira", {{"siteUrl", overflowing.base()}, {"email", "me@example.com"}}, {{"token", "t"}}, runtime);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "响应无法解析: [json.exception.out_of_range.406] number overflow parsing '1e400'");
  EXPECT_FALSE(fs::exists(connectors::connections_path(dir_)));

  ASSERT_TRUE(connectors::set_connector_secret("mcp.jira", {{"credential", "{}"}}).has_value());
  auto answer = connectors::connector_connect_command(
      "jira", {{"siteUrl", "  " + jira.base() + " "}, {"email", "me@example.com"}}, {{"token", "api"}}, runtime);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto status = nlohmann::json::parse(*answer);
  EXPECT_EQ(status["config"]["siteUrl"], jira.base());
  EXPECT_EQ(status["itemCount"], 1);
  auto secrets = connectors::load_connector_secrets();
  EXPECT_EQ(secrets.at("jira"), (TextMap{{"token", "api"}}));
  EXPECT_FALSE(secrets.contains("mcp.jira"));

  ASSERT_TRUE(connectors::set_connector_secret("mcp.jira", {{"credential", "{}"}}).has_value());
  auto list = connectors::connector_disconnect_command("jira");
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(connectors::load_connections_file(connectors::connections_path(dir_)).contains("jira"));
  EXPECT_FALSE(connectors::load_connector_cache(connectors::cache_path(dir_)).contains("jira"));
  EXPECT_TRUE(connectors::load_connector_secrets().empty());
}

TEST_F(ConnectorCommandsTest, FailedStoreRestoresBothSecretEntries) {
  JiraServer jira;
  jira.many_issues(30);
  ASSERT_TRUE(connectors::set_connector_secret("jira", {{"token", "old"}}).has_value());
  ASSERT_TRUE(connectors::set_connector_secret("mcp.jira", {{"credential", "{}"}}).has_value());
  const auto before = connectors::load_connector_secrets();
  // The cache of 30 long items cannot be written under a 2 KB file-size limit, while the small
  // secrets file can (the limit binds root too).
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 2'048;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto answer = connectors::connector_connect_command(
      "jira", {{"siteUrl", jira.base()}, {"email", "me@example.com"}}, {{"token", "new"}}, core::Runtime::global());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("os error"));  // the store failed, not the fetch
  EXPECT_EQ(connectors::load_connector_secrets(), before);
  EXPECT_FALSE(connectors::load_connections_file(connectors::connections_path(dir_)).contains("jira"));
}

TEST_F(ConnectorCommandsTest, RefreshByRoute) {
  auto& runtime = core::Runtime::global();
  const auto now = std::chrono::system_clock::now();
  // Every route but exactly "mcp" or "native" is the token route: github's secret is missing.
  for (std::optional<std::string> route : {std::optional<std::string>("MCP"), std::optional<std::string>("Native"),
                                           std::optional<std::string>()}) {
    TextMap config;
    if (route) config["route"] = *route;
    put_connection("github", config, ago(std::chrono::seconds(10), now), {connectors::new_item(connectors::ItemKind::Repo, "a/b")});
    auto got = connectors::refresh_connector(dir_, "github", runtime);
    EXPECT_EQ(got.error(), "钥匙串里没有找到凭据，请断开后重新连接");
    const auto stored = connectors::load_connections_file(connectors::connections_path(dir_)).at("github");
    EXPECT_EQ(stored.last_error, "钥匙串里没有找到凭据，请断开后重新连接");
    EXPECT_FALSE(connectors::load_connector_cache(connectors::cache_path(dir_)).contains("github"));
  }

  // A folder connector has no secret field and needs none.
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault / ".obsidian");
  testsupport::write_file(vault / "One.md", "one");
  put_connection("obsidian", {{"vaultPath", vault.string()}}, std::nullopt, {});
  auto refreshed = connectors::refresh_connector(dir_, "obsidian", runtime);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(nlohmann::json::parse(*refreshed)["itemCount"], 1);
  EXPECT_EQ(nlohmann::json::parse(*refreshed)["connectedAt"], "2026-01-01T00:00:00+00:00");

  // Disconnected while the fetch waits: "连接已断开", and nothing written.
  JiraServer held(true);
  put_connection("jira", {{"siteUrl", held.base()}, {"email", "me@example.com"}}, std::nullopt, {});
  ASSERT_TRUE(connectors::set_connector_secret("jira", {{"token", "t"}}).has_value());
  std::expected<std::string, std::string> during;
  std::thread refresh([&] { during = connectors::refresh_connector(dir_, "jira", runtime); });
  while (held.requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connectors::connector_disconnect_command("jira").has_value());
  held.release();
  refresh.join();
  EXPECT_EQ(during.error(), "连接已断开");
  EXPECT_FALSE(connectors::load_connections_file(connectors::connections_path(dir_)).contains("jira"));
  EXPECT_FALSE(connectors::load_connector_cache(connectors::cache_path(dir_)).contains("jira"));
}

TEST_F(ConnectorCommandsTest, ContextCacheStalenessOrderAndIncarnation) {
  const auto now = std::chrono::system_clock::now();
  using std::chrono::seconds;
  put_connection("github", {}, ago(seconds(1'799) + std::chrono::milliseconds(999), now),
                 {connectors::new_item(connectors::ItemKind::Repo, "acme/lighthouse")});
  put_connection("notion", {}, ago(seconds(1'800), now), {connectors::new_item(connectors::ItemKind::Page, "Lighthouse Notes")});
  put_connection("appleCalendar", {}, std::nullopt, {connectors::new_item(connectors::ItemKind::Note, "lighthouse day")});
  put_connection("linear", {}, "not a time", {connectors::new_item(connectors::ItemKind::Issue, "old lighthouse")},
                 "2026-02-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00");
  put_connection("jira", {}, connectors::format_rfc3339_utc(now + seconds(600)), {});
  auto got = connectors::connector_context_from_cache(dir_, "lighthouse", now);
  EXPECT_THAT(got.stale, ::testing::ElementsAre("appleCalendar", "notion", "linear"));
  ASSERT_TRUE(got.block.has_value());
  // Catalogue order: Apple Calendar, Notion, then GitHub; the reconnected linear entry is unused.
  EXPECT_THAT(*got.block, ::testing::HasSubstr("可能出现的名称：lighthouse day、Lighthouse Notes、lighthouse"));
  EXPECT_THAT(*got.block, ::testing::Not(::testing::HasSubstr("old lighthouse")));

  // Between updates the files are not read again: a change on disk is not seen until an update.
  auto cache = connectors::load_connector_cache(connectors::cache_path(dir_));
  cache["github"].items = {connectors::new_item(connectors::ItemKind::Repo, "acme/harbor")};
  ASSERT_TRUE(connectors::save_connector_cache(connectors::cache_path(dir_), cache).has_value());
  EXPECT_THAT(*connectors::connector_context_from_cache(dir_, "x", now).block, ::testing::Not(::testing::HasSubstr("harbor")));
  connectors::invalidate_connector_context_cache();
  EXPECT_THAT(*connectors::connector_context_from_cache(dir_, "x", now).block, ::testing::HasSubstr("harbor"));
}

TEST_F(ConnectorCommandsTest, DictationsStartOneBackgroundRefreshPerConnection) {
  JiraServer held(true);
  put_connection("jira", {{"siteUrl", held.base()}, {"email", "me@example.com"}}, std::nullopt,
                 {connectors::new_item(connectors::ItemKind::Issue, "Fix the lighthouse")});
  ASSERT_TRUE(connectors::set_connector_secret("jira", {{"token", "t"}}).has_value());
  auto first = connectors::connector_context_for_dictation("fix the lighthouse now");
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(*first, ::testing::HasSubstr("- Jira 任务「Fix the lighthouse」"));
  (void)connectors::connector_context_for_dictation("again");
  EXPECT_THAT(connectors::refreshing_connections(), ::testing::ElementsAre("jira"));
  while (held.requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(held.requests(), 1);
  held.release();
  (void)pelzan::testsupport::wait_until_true([] { return connectors::refreshing_connections().empty(); });
  EXPECT_TRUE(connectors::refreshing_connections().empty());
  const auto stored = connectors::load_connections_file(connectors::connections_path(dir_)).at("jira");
  EXPECT_TRUE(stored.last_sync_at.has_value());
  // Now fresh: the next dictation starts nothing and sees the new items.
  auto next = connectors::connector_context_for_dictation("do it");
  EXPECT_THAT(next.value_or(""), ::testing::HasSubstr("「Do it」"));
  EXPECT_TRUE(connectors::refreshing_connections().empty());
  EXPECT_EQ(held.requests(), 2);
}

// Refreshes that hang on a server which accepts and never answers, more of them than the
// runtime has task workers: the dictation's commands still answer while every one of them hangs.
TEST_F(ConnectorCommandsTest, HangingRefreshesLeaveTheDictationCommandsAnswering) {
  JiraServer held(true);
  put_connection("jira", {{"siteUrl", held.base()}, {"email", "me@example.com"}}, std::nullopt, {});
  ASSERT_TRUE(connectors::set_connector_secret("jira", {{"token", "t"}}).has_value());
  start();
  std::vector<framework::testing::PendingInvoke> refreshes;
  for (int i = 0; i < 6; ++i) refreshes.push_back(h().invoke_async("pelzan_connector_refresh", {{"id", "jira"}}));
  (void)pelzan::testsupport::wait_until_true([&] { return held.requests() >= 6; });
  ASSERT_EQ(held.requests(), 6);

  EXPECT_EQ(invoke("stop_vad_recording").error(), "No active recording");
  auto delivered = invoke("pelzan_deliver", {{"payload", {{"text", "x"}, {"raw", "x"}, {"sceneId", "s"}}}});
  EXPECT_THAT(delivered.error(), ::testing::HasSubstr("speechSecs"));
  for (auto& r : refreshes) EXPECT_FALSE(r.ready());

  held.release();
  for (auto& r : refreshes) EXPECT_TRUE(r.wait().ok);
}

}  // namespace
}  // namespace pelzan::dispatch::testing
