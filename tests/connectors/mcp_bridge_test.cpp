// The MCP bridge of the connectors: failure texts, item kinds, tool choice and result reading
// as tables; the credential store over the sealed secrets file; the browser-login connect
// against an OAuth-protected MCP server of the MCP SDK under node on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <mutex>
#include <thread>

#include "../mcp_client/node_server.hpp"
#include "connectors/commands.hpp"
#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "connectors/mcp_bridge.hpp"
#include "connectors/secrets.hpp"
#include "fixture.hpp"
#include "mcp_client/catalog.hpp"
#include "mcp_client/oauth_records.hpp"
#include "support/env.hpp"
#include "text/text.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

mcp::Tool tool(std::string name, bool read_only = true, Json required = Json()) {
  mcp::Tool t;
  t.name = std::move(name);
  t.input_schema = Json{{"type", "object"}};
  if (!required.is_null()) t.input_schema["required"] = required;
  if (read_only) t.annotations = Json{{"readOnlyHint", true}};
  return t;
}

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::vector<std::string> titles(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title + (i.detail ? "|" + *i.detail : ""));
  return out;
}

mcp::CallToolResult text_result(std::vector<std::string> texts) {
  mcp::CallToolResult r;
  for (auto& t : texts) r.content.push_back(Json{{"type", "text"}, {"text", t}});
  return r;
}

}  // namespace

TEST(McpBridge, ItemKindsAndFailureTexts) {
  using C = ConnectorCategory;
  EXPECT_EQ(classify_item_kind("LIST_TEAMS", C::Knowledge), ItemKind::Team);
  EXPECT_EQ(classify_item_kind("get_projects", C::Dev), ItemKind::Repo);
  EXPECT_EQ(classify_item_kind("get_projects", C::Tasks), ItemKind::Issue);
  EXPECT_EQ(classify_item_kind("find-tasks", C::Chat), ItemKind::Issue);
  EXPECT_EQ(classify_item_kind("getAccessibleAtlassianResources", C::Tasks), ItemKind::Issue);
  EXPECT_EQ(classify_item_kind("getAccessibleAtlassianResources", C::Knowledge), ItemKind::Page);
  EXPECT_EQ(classify_item_kind("search_docs", C::Chat), ItemKind::Page);
  EXPECT_EQ(classify_item_kind("list_channels", C::Chat), ItemKind::Team);

  using E = mcp::McpError;
  const std::string long_body(400, 'b');
  const std::string long_detail(200, 'd');
  const std::vector<std::pair<E, std::string>> cases{
      {E::Network{"timeout"}, "无法连接到服务器"},
      {E::Http{500, "oops"}, "MCP 错误：HTTP 500: oops"},
      {E::AuthorizationRequired{}, "登录已失效，请重新登录（HTTP 401）"},
      {E::Forbidden{}, "没有读取权限，请检查授权范围（HTTP 403）"},
      {E::SessionExpired{}, "MCP 错误：MCP session expired"},
      {E::Rpc{-32601, "no such method"}, "MCP 错误：MCP error -32601: no such method"},
      {E::Protocol{"bad reply"}, "MCP 错误：protocol error: bad reply"},
      {E::OAuth{"需要重新登录"}, "MCP 错误：OAuth error: 需要重新登录"},
      {E::LoginNotCompleted{"closed"}, "没有完成浏览器登录：closed"},
      {E::ClientNotConfigured{"x"}, "这个服务需要 Pelzan 先向厂商注册应用，当前版本未配置"},
      {E::Http{502, long_body}, compact_snippet("MCP 错误：HTTP 502: " + long_body, 200)},
      {E::LoginNotCompleted{long_detail}, "没有完成浏览器登录：" + std::string(79, 'd') + "…"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(mcp_error_message(error), expected) << error.text();
  EXPECT_EQ(text::count_chars(mcp_error_message(E::Http{502, long_body})), 200u);
  EXPECT_EQ(refuse_browser_login("https://x/authorize").error(), "需要重新登录");
}

TEST(McpBridge, ListingToolChoice) {
  struct Case {
    std::string id;
    std::vector<mcp::Tool> tools;
    std::vector<std::string> chosen;
  };
  const std::vector<Case> cases{
      {"linear", {tool("list_issues"), tool("list_teams"), tool("list_users")}, {"list_teams", "list_issues"}},
      {"linear", {tool("list_teams", true, Json::array({"teamId"})), tool("list_users")}, {"list_users"}},
      {"linear", {tool("list_teams", false), tool("search", true, Json::array({"query"}))}, {}},
      {"notion", {tool("get-Projects"), tool("x_list"), tool("playlist"), tool("list")}, {"get-Projects", "x_list"}},
      {"notion", {tool("playlist"), tool("fetch_all")}, {}},
      {"notion", {tool("x_list", true, Json::array())}, {"x_list"}},
      {"gitlab", {tool("list_projects"), tool("get_projects")}, {"get_projects", "list_projects"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(pick_listing_tool(c.id, c.tools)), c.chosen) << c.id;
  mcp::Tool hint_text = tool("list_x", false);
  hint_text.annotations = Json{{"readOnlyHint", "true"}};
  EXPECT_FALSE(tool_is_callable(hint_text));
  mcp::Tool odd_schema = tool("list_x");
  odd_schema.input_schema = Json("none");
  EXPECT_TRUE(tool_is_callable(odd_schema));
}

TEST(McpBridge, ItemsFromToolResults) {
  mcp::CallToolResult structured;
  structured.structured_content = Json{
      {"projects",
       Json::array({Json{{"title", " Apollo "}, {"key", "APL"}, {"children", Json::array({Json{{"name", "Ground"}}})}},
                    Json{{"name", "Gemini"}, {"fullPath", "space/gemini"}}})}};
  structured.content.push_back(Json{{"type", "text"}, {"text", "- never read"}});
  EXPECT_THAT(titles(items_from_tool_result(structured, ItemKind::Issue)),
              ElementsAre("Apollo|APL", "Ground", "Gemini|space/gemini"));

  // Depth: six nested arrays reach an object at depth 6, seven do not.
  Json six = Json{{"title", "deep"}};
  for (int i = 0; i < 6; ++i) six = Json::array({six});
  Json seven = Json::array({six});
  EXPECT_THAT(titles(items_from_tool_result(text_result({six.dump()}), ItemKind::Page)), ElementsAre("deep"));
  EXPECT_TRUE(items_from_tool_result(text_result({seven.dump()}), ItemKind::Page).empty());

  const auto lines = items_from_tool_result(
      text_result({"1. First project\n2. [Linked one](https://x/1)\nplain line\n3. **Bold one**\r\n",
                   ". dotted\nab. letters\n- https://x/y\n* `code`\n## Heading\n- []()\n2. [ ](https://x/2)\n", "42", "\"a string\""}),
      ItemKind::Page);
  EXPECT_THAT(titles(lines), ElementsAre("First project", "Linked one", "Bold one", "dotted", "code", "Heading"));

  std::string many;
  for (int i = 0; i < 60; ++i) many += "- item " + std::to_string(i) + "\n";
  EXPECT_EQ(items_from_tool_result(text_result({many}), ItemKind::Page).size(), 50u);
  EXPECT_EQ(items_from_tool_result(text_result({many, "- later"}), ItemKind::Page).size(), 51u);
  Json big = Json::array();
  for (int i = 0; i < 300; ++i) big.push_back(Json{{"name", "n" + std::to_string(i)}});
  EXPECT_EQ(items_from_tool_result(text_result({big.dump()}), ItemKind::Page).size(), 200u);
  EXPECT_THAT(titles(items_from_tool_result(text_result({"- Äpfel\n- äPFEL\n- Straße"}), ItemKind::Page)),
              ElementsAre("Äpfel", "Straße"));
}

class McpCredentialStoreTest : public connectors::testing::DataDirTest {};

TEST_F(McpCredentialStoreTest, EntriesInTheSecretsFile) {
  auto& store = secrets_credential_store();
  EXPECT_FALSE(store.load("mcp.github").has_value());
  EXPECT_FALSE(fs::exists(dir_ / kSecretsFileName));
  mcp::McpCredential credential;
  credential.server_url = "https://api.example/mcp";
  credential.discovery.resource = "https://api.example/mcp";
  credential.client.client_id = "client-1";
  credential.client.redirect_uri = "http://127.0.0.1:4000/callback";
  credential.client.method = "dcr";
  credential.tokens.access_token = "at-1";
  ASSERT_TRUE(set_connector_secret("github", {{"token", "ghp-1"}}).has_value());
  ASSERT_TRUE(store.save("mcp.github", credential).has_value());
  EXPECT_EQ(store.load("mcp.github"), credential);
  const auto secrets = load_connector_secrets();
  EXPECT_EQ(secrets.at("github"), (TextMap{{"token", "ghp-1"}}));
  ASSERT_EQ(secrets.at("mcp.github").size(), 1u);
  EXPECT_EQ(secrets.at("mcp.github").at("credential"), mcp::write_record_json(credential));

  ASSERT_TRUE(set_connector_secret("mcp.notion", {{"credential", "{}"}}).has_value());
  const auto before = load_connector_secrets();
  EXPECT_FALSE(store.load("mcp.notion").has_value());
  EXPECT_EQ(load_connector_secrets(), before);
  store.remove("mcp.github");
  EXPECT_FALSE(store.load("mcp.github").has_value());
}

// notion's hosted endpoint points at the SDK's OAuth-protected server; the opener hands the
// authorisation URL to a thread that follows it to the loopback listener, as a browser would.
class McpConnectTest : public connectors::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_TRUE(server_.error().empty()) << server_.error();
    mcp::set_hosted_endpoint_for_tests("notion", server_.url());
  }
  void TearDown() override {
    for (auto& t : browsers_) t.join();
    mcp::set_hosted_endpoint_for_tests("notion", std::nullopt);
    DataDirTest::TearDown();
  }

  std::function<std::expected<void, std::string>(const std::string&)> browser(bool follow = true) {
    return [this, follow](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard g(mutex_);
      ++opened_;
      if (follow) {
        browsers_.emplace_back([url] {
          config::HttpRequest r;
          r.url = url;
          r.redirects = config::RedirectPolicy::Follow;
          r.timeout = std::chrono::seconds(20);
          (void)config::HttpClient::build({}).value().send(r);
        });
      }
      return {};
    };
  }
  int opened() {
    std::lock_guard g(mutex_);
    return opened_;
  }

  mcp::testing::NodeServer server_{"mcp-oauth-http.mjs"};
  std::mutex mutex_;
  int opened_ = 0;
  std::vector<std::thread> browsers_;
};

TEST_F(McpConnectTest, FirstLoginStoresTheConnectionAndLaterConnectsReuseIt) {
  ASSERT_TRUE(set_connector_secret("notion", {{"token", "secret-old"}}).has_value());
  auto answer = mcp_connect_command("notion", browser());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(opened(), 1);
  const Json status = Json::parse(*answer);
  EXPECT_EQ(status["route"], "mcp");
  EXPECT_EQ(status["config"]["serverUrl"], server_.url());
  // The server's only tool needs an input: nothing is called.
  EXPECT_EQ(status["config"]["mcpTools"], "");
  const auto connections = load_connections_file(connections_path(dir_));
  ASSERT_TRUE(connections.contains("notion"));
  const auto secrets = load_connector_secrets();
  EXPECT_FALSE(secrets.contains("notion"));
  EXPECT_TRUE(secrets_credential_store().load("mcp.notion").has_value());

  auto again = mcp_connect_command("notion", browser());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(opened(), 1);
}

TEST_F(McpConnectTest, NewerConnectCancelsTheOlderAndCancelEndsTheWait) {
  std::expected<std::string, std::string> first, second;
  std::thread a([&] { first = mcp_connect_command("notion", browser(false)); });
  while (opened() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread b([&] { second = mcp_connect_command("notion", browser(false)); });
  a.join();
  EXPECT_EQ(first.error(), "已取消登录");
  while (opened() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(cancel_mcp_login("linear"));
  EXPECT_TRUE(cancel_mcp_login("notion"));
  b.join();
  EXPECT_EQ(second.error(), "已取消登录");
  EXPECT_FALSE(cancel_mcp_login("notion"));
  EXPECT_FALSE(fs::exists(connections_path(dir_)));
}

TEST_F(McpConnectTest, LoginNeverCompletedAndRefusedConnectors) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  std::expected<std::string, std::string> answer;
  std::thread t([&] { answer = mcp_connect_command("notion", browser(false), clock); });
  // The login's time-out starts when the wait for the redirect begins, after the browser was
  // opened: virtual time moves only once that wait is on the clock.
  while (opened() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!clock.await_waiters(1)) {
    cancel_mcp_login("notion");
    t.join();
    FAIL() << "the login never waited for the browser";
  }
  clock.advance(std::chrono::seconds(301));
  t.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::StartsWith("没有完成浏览器登录："));

  EXPECT_EQ(mcp_connect_command("asana", browser()).error(), "这个服务需要 Pelzan 先向厂商注册应用，当前版本未配置");
  EXPECT_EQ(mcp_connect_command("gmail", browser()).error(), "这个连接没有官方 MCP 服务");
  EXPECT_EQ(mcp_connect_command("nope", browser()).error(), "未知的连接");
  EXPECT_EQ(opened(), 1);
}

TEST_F(McpConnectTest, FailedStoreKeepsTheEarlierTokenSecrets) {
  ASSERT_TRUE(mcp_connect_command("notion", browser()).has_value());
  ASSERT_TRUE(set_connector_secret("notion", {{"token", "secret-old"}}).has_value());
  const std::string connections = testsupport::read_file(connections_path(dir_));
  // The second connect reuses the stored login; its writes of the two connector files fail
  // (a file size limit holds for every user, root included).
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto answer = mcp_connect_command("notion", browser());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(load_connector_secrets().at("notion"), (TextMap{{"token", "secret-old"}}));
  EXPECT_EQ(testsupport::read_file(connections_path(dir_)), connections);
  EXPECT_EQ(opened(), 1);
}

TEST_F(McpConnectTest, RefreshOfAnMcpConnection) {
  auto& runtime = core::Runtime::global();
  // No stored login: a refresh opens no browser, answers the refusal and keeps the cache.
  ASSERT_TRUE(store_connection_items(dir_, "notion", std::nullopt, build_mcp_connection_config(server_.url(), {}),
                                     {"me", {new_item(ItemKind::Page, "Kept page")}})
                  .has_value());
  auto refused = refresh_connector(dir_, "notion", runtime);
  EXPECT_EQ(refused.error(), "MCP 错误：OAuth error: 需要重新登录");
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(load_connections_file(connections_path(dir_)).at("notion").last_error, refused.error());
  EXPECT_EQ(load_connector_cache(cache_path(dir_)).at("notion").items.size(), 1u);

  // After a login, two refreshes at once both store, under the same incarnation.
  ASSERT_TRUE(mcp_connect_command("notion", browser()).has_value());
  const std::string connected_at = load_connections_file(connections_path(dir_)).at("notion").connected_at;
  std::expected<std::string, std::string> a, b;
  std::thread ta([&] { a = refresh_connector(dir_, "notion", runtime); });
  std::thread tb([&] { b = refresh_connector(dir_, "notion", runtime); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  const auto stored = load_connections_file(connections_path(dir_)).at("notion");
  EXPECT_EQ(stored.connected_at, connected_at);
  EXPECT_FALSE(stored.last_error.has_value());
  EXPECT_EQ(stored.config.at("route"), "mcp");
  EXPECT_EQ(opened(), 1);
}

TEST_F(McpConnectTest, ListingThroughScriptedTools) {
  const auto set_tools = [this](const Json& tools) {
    config::HttpRequest r;
    r.method = "POST";
    r.url = server_.base() + "/control/tools";
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = tools.dump();
    ASSERT_EQ(config::HttpClient::build({}).value().send(r).value().status, 204);
  };
  const auto text = [](const std::string& t) { return Json{{"content", Json::array({Json{{"type", "text"}, {"text", t}}})}}; };
  const Json pages = text(R"([{"title":"Roadmap","key":"R-1"},{"name":"Launch plan"}])");
  const Json docs = text("- ROADMAP\n- Style guide\n");
  set_tools(Json::array({
      Json{{"name", "notion-search"}, {"readOnly", true}, {"required", {"query"}}, {"result", text("- never")}},
      Json{{"name", "delete_page"}, {"result", text("- never")}},
      Json{{"name", "list_pages"}, {"readOnly", true}, {"result", pages}},
      Json{{"name", "get_all_docs"}, {"readOnly", true}, {"result", docs}},
      Json{{"name", "list_users"}, {"readOnly", true}, {"result", text("- beyond the first two")}},
  }));
  auto answer = mcp_connect_command("notion", browser());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(Json::parse(*answer)["config"]["mcpTools"], "list_pages, get_all_docs");
  EXPECT_EQ(Json::parse(*answer)["account"], "oauth-test");
  const auto cached = load_connector_cache(cache_path(dir_)).at("notion").items;
  EXPECT_THAT(titles(cached), ElementsAre("Roadmap|R-1", "Launch plan", "Style guide"));
  EXPECT_TRUE(std::all_of(cached.begin(), cached.end(), [](const Item& i) { return i.kind == ItemKind::Page; }));

  // A tool that answers with an error is passed over; the refresh keeps "mcpTools" of the connect.
  Json failing = pages;
  failing["isError"] = true;
  set_tools(Json::array({Json{{"name", "list_pages"}, {"readOnly", true}, {"result", failing}},
                         Json{{"name", "get_all_docs"}, {"readOnly", true}, {"result", docs}}}));
  auto refreshed = refresh_connector(dir_, "notion", core::Runtime::global());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(Json::parse(*refreshed)["config"]["mcpTools"], "list_pages, get_all_docs");
  EXPECT_THAT(titles(load_connector_cache(cache_path(dir_)).at("notion").items), ElementsAre("ROADMAP", "Style guide"));
  EXPECT_EQ(opened(), 1);
}

TEST_F(McpConnectTest, RefreshRefusedDuringTheListing) {
  ASSERT_TRUE(mcp_connect_command("notion", browser()).has_value());
  struct Case {
    int status;
    std::string text;
  };
  for (const auto& c : {Case{401, "登录已失效，请重新登录（HTTP 401）"}, Case{403, "没有读取权限，请检查授权范围（HTTP 403）"}}) {
    ASSERT_TRUE(store_connection_items(dir_, "notion", load_connections_file(connections_path(dir_)).at("notion").connected_at,
                                       std::nullopt, {"me", {new_item(ItemKind::Page, "Cached")}})
                    .has_value());
    config::HttpRequest r;
    r.method = "POST";
    r.url = server_.base() + "/control/refuse";
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = Json{{"status", c.status}, {"count", 5}}.dump();
    ASSERT_EQ(config::HttpClient::build({}).value().send(r).value().status, 204);
    auto refreshed = refresh_connector(dir_, "notion", core::Runtime::global());
    EXPECT_EQ(refreshed.error(), c.text);
    EXPECT_EQ(load_connections_file(connections_path(dir_)).at("notion").last_error, c.text);
    EXPECT_FALSE(load_connector_cache(cache_path(dir_)).contains("notion"));
    r.body = Json{{"status", 0}, {"count", 0}}.dump();
    ASSERT_EQ(config::HttpClient::build({}).value().send(r).value().status, 204);
  }
  EXPECT_EQ(opened(), 1);
}
