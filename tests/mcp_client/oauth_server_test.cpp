// The connect flow against an OAuth-protected MCP server built from the MCP SDK's own
// authorisation server (tests/tools/mcp-oauth-http.mjs) under node on 127.0.0.1. The test's
// opener returns at once; a thread follows the authorisation URL and its redirect to the
// loopback listener, as a browser would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "mcp_client/connect.hpp"
#include "node_server.hpp"

namespace core = pelzan::core;
namespace config = pelzan::config;
using namespace pelzan::mcp;
using json = nlohmann::json;

namespace {

class OAuthServerTest : public ::testing::Test {
 protected:
  OAuthServerTest() : server_("mcp-oauth-http.mjs"), http_(config::HttpClient::build({}).value()) {}
  ~OAuthServerTest() override {
    for (auto& t : browsers_) t.join();
  }

  ConnectOptions options(bool allow_login) {
    ConnectOptions o;
    o.allow_login = allow_login;
    o.require_s256 = true;
    o.login_timeout = std::chrono::seconds(300);
    o.opener = [this](const std::string& authorize) -> std::expected<void, std::string> {
      ++opened_;
      browsers_.emplace_back([this, authorize] {
        config::HttpRequest follow;
        follow.url = authorize;
        follow.redirects = config::RedirectPolicy::Follow;
        follow.timeout = std::chrono::seconds(20);
        auto page = http_.send(follow);
        std::lock_guard g(mutex_);
        landed_.push_back(page ? page->body : page.error().message);
      });
      return {};
    };
    return o;
  }

  json stats() {
    config::HttpRequest r;
    r.url = server_.base() + "/control/stats";
    return json::parse(http_.send(r).value().body);
  }
  void revoke() {
    config::HttpRequest r;
    r.method = "POST";
    r.url = server_.base() + "/control/revoke";
    ASSERT_EQ(http_.send(r).value().status, 204);
  }
  std::expected<std::unique_ptr<McpConnection>, McpError> connect(bool allow_login) {
    return mcp_connect(server_.url(), "mcp.demo", http_, store_, options(allow_login), clock_);
  }

  pelzan::mcp::testing::NodeServer server_;
  config::HttpClient http_;
  core::FakeClock clock_{std::chrono::system_clock::now()};
  MemoryCredentialStore store_;
  int opened_ = 0;
  std::mutex mutex_;
  std::vector<std::string> landed_;
  std::vector<std::thread> browsers_;
};

}  // namespace

TEST_F(OAuthServerTest, LoginWithDynamicRegistrationThenReuseRefreshAndRevocation) {
  ASSERT_TRUE(server_.error().empty()) << server_.error();

  // Without a credential and without login: the first challenge comes back.
  auto refused = connect(false);
  ASSERT_FALSE(refused.has_value());
  const auto* required = refused.error().as<McpError::AuthorizationRequired>();
  ASSERT_NE(required, nullptr) << refused.error().text();
  EXPECT_EQ(required->challenge.resource_metadata, server_.base() + "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(opened_, 0);

  // The full login: discovery, dynamic registration, the browser, the code exchange.
  auto first = connect(true);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE((*first)->fresh_login);
  EXPECT_EQ(opened_, 1);
  {
    std::lock_guard g(mutex_);
    ASSERT_EQ(landed_.size(), 1u);
    EXPECT_THAT(landed_[0], ::testing::HasSubstr("已连接 Connected"));
  }
  const auto saved = store_.load("mcp.demo");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->client.method, "dcr");
  EXPECT_EQ(saved->discovery.resource, server_.url());
  EXPECT_EQ(saved->discovery.auth_server.issuer, server_.base() + "/");
  EXPECT_TRUE(saved->tokens.refresh_token.has_value());
  auto listed = mcp_tools_request((*first)->session, std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(std::get<std::vector<Tool>>(*listed).at(0).name, "echo");

  // A second connect reuses the stored credential: no browser, nothing saved.
  const int saves = store_.save_calls();
  auto second = connect(false);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE((*second)->fresh_login);
  EXPECT_EQ(store_.save_calls(), saves);
  EXPECT_EQ(opened_, 1);

  // An expired token is refreshed before the first request.
  clock_.advance(std::chrono::hours(2));
  auto third = connect(false);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(stats()["refresh"], 1);
  EXPECT_NE(store_.load("mcp.demo")->tokens.access_token, saved->tokens.access_token);

  // A revoked token: the 401 is cured by a refresh.
  revoke();
  auto fourth = connect(false);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text();
  EXPECT_EQ(stats()["refresh"], 2);
  EXPECT_EQ(stats()["register"], 1);
  EXPECT_EQ(stats()["authorize"], 1);
  EXPECT_EQ(opened_, 1);
}
