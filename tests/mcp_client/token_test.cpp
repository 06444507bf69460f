// The token endpoint: the forms sent and the replies read, against a scripted server on
// 127.0.0.1, with the wall clock in virtual time.
#include "mcp_client/token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "mcp_test_server.hpp"

namespace core = pelzan::core;
namespace config = pelzan::config;
using namespace pelzan::mcp;
using pelzan::mcp::testing::McpTestServer;
using ::testing::StartsWith;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class TokenTest : public ::testing::Test {
 protected:
  TokenTest() {
    discovery.resource = "https://mcp.example/mcp";
    discovery.auth_server.authorization_endpoint = server.url("/authorize");
    discovery.auth_server.token_endpoint = server.url("/token");
    client.client_id = "client 1";
    client.redirect_uri = "http://127.0.0.1:5000/callback";
    client.method = "dcr";
    stored.access_token = "old";
    stored.refresh_token = "r/1+2";
    stored.scope = "read";
    stored.expires_at = 5;
  }
  std::expected<TokenSet, McpError> exchange() {
    return parse_token_response(http, discovery, client, code_exchange_form("c&d", client.redirect_uri, "ver", discovery),
                                std::nullopt, clock);
  }

  McpTestServer server;
  config::HttpClient http = config::HttpClient::build({}).value();
  core::FakeClock clock{core::WallTime{std::chrono::milliseconds{kNow * 1000 + 999}}};
  Discovery discovery;
  ClientRegistration client;
  TokenSet stored;
};

TEST_F(TokenTest, FormsAreSentInOrderWithTheClientLast) {
  server.reply(200, "application/json", R"({"access_token":"a","token_type":"Bearer"})");
  ASSERT_TRUE(exchange().has_value());
  client.client_secret = "s e/cret";
  ASSERT_TRUE(refresh_access_token(http, discovery, client, stored, clock).has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_EQ(seen[0].body,
            "grant_type=authorization_code&code=c%26d&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
            "&code_verifier=ver&resource=https%3A%2F%2Fmcp.example%2Fmcp&client_id=client+1");
  EXPECT_EQ(seen[1].body,
            "grant_type=refresh_token&refresh_token=r%2F1%2B2&resource=https%3A%2F%2Fmcp.example%2Fmcp"
            "&client_id=client+1&client_secret=s+e%2Fcret");
}

TEST_F(TokenTest, RepliesTable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string access_token = "";
    std::optional<std::int64_t> expires_at = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"200 not JSON", 200, "<html>", "OAuth error: no access_token"},
      {"400 not JSON", 400, "<html>", "OAuth error: token endpoint 400 Bad Request: unknown_error"},
      {"401 error and description", 401, R"({"error":"invalid_client","error_description":"nope"})",
       "OAuth error: token endpoint 401 Unauthorized: invalid_client"},
      {"status without reason phrase", 599, R"({"error":"x"})", "OAuth error: token endpoint 599 <unknown status code>: x"},
      {"failed status wins over token", 500, R"({"access_token":"a"})",
       "OAuth error: token endpoint 500 Internal Server Error: unknown_error"},
      {"BEARER accepted", 200, R"({"access_token":"a","token_type":"BEARER"})", "", "a"},
      {"mac refused", 200, R"({"access_token":"a","token_type":"mac"})", "OAuth error: unsupported token_type mac"},
      {"missing token wins over type", 200, R"({"token_type":"mac"})", "OAuth error: no access_token"},
      {"numeric token", 200, R"({"access_token":5})", "OAuth error: no access_token"},
      {"no token_type", 200, R"({"access_token":"a"})", "", "a"},
      {"empty access_token", 200, R"({"access_token":"","token_type":"bearer"})", "", ""},
      {"expires_in 3600", 200, R"({"access_token":"a","expires_in":3600})", "", "a", kNow + 3600},
      {"expires_in string", 200, R"({"access_token":"a","expires_in":"3600"})", "", "a", std::nullopt},
      {"expires_in fraction", 200, R"({"access_token":"a","expires_in":3600.5})", "", "a", std::nullopt},
      {"expires_in negative", 200, R"({"access_token":"a","expires_in":-30})", "", "a", kNow - 30},
      {"expires_in at the limit saturates", 200, R"({"access_token":"a","expires_in":9223372036854775807})", "", "a",
       std::numeric_limits<std::int64_t>::max()},
      {"expires_in past the limit", 200, R"({"access_token":"a","expires_in":9223372036854775808})", "", "a",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.status, "application/json", c.body);
    auto got = exchange();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), McpErrorKind::OAuth);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->access_token, c.access_token);
    EXPECT_EQ(got->expires_at, c.expires_at);
    EXPECT_EQ(got->refresh_token, std::nullopt);  // a code exchange has no fallback
  }
}

TEST_F(TokenTest, RefreshKeepsTheOldRefreshTokenButTakesScopeAndExpiryFromTheReply) {
  server.reply(200, "application/json", R"({"access_token":"new","token_type":"Bearer"})");
  auto kept = refresh_access_token(http, discovery, client, stored, clock);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(*kept, (TokenSet{"new", "r/1+2", std::nullopt, std::nullopt}));

  server.reply(200, "application/json", R"({"access_token":"n2","refresh_token":"r2","scope":"a b","expires_in":60})");
  auto replaced = refresh_access_token(http, discovery, client, stored, clock);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, (TokenSet{"n2", "r2", kNow + 60, "a b"}));
}

TEST_F(TokenTest, RefreshWithoutRefreshTokenSendsNothing) {
  stored.refresh_token.reset();
  auto got = refresh_access_token(http, discovery, client, stored, clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "OAuth error: no refresh token");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenTest, UnusableEndpointsFailAsNetworkErrors) {
  for (const std::string& url : std::vector<std::string>{"not a url", "", "http://127.0.0.1:" + std::to_string(McpTestServer::closed_port()) + "/t"}) {
    SCOPED_TRACE(url);
    discovery.auth_server.token_endpoint = url;
    auto got = exchange();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), McpErrorKind::Network);
    EXPECT_THAT(got.error().text(), StartsWith("network error: "));
  }
}

TEST(UnixNowSecs, WholeSecondsAndNothingBefore1970) {
  core::FakeClock clock{core::WallTime{std::chrono::milliseconds{1'234'567'890'999}}};
  EXPECT_EQ(unix_now_secs(clock), 1'234'567'890);
  clock.set_wall(core::WallTime{std::chrono::milliseconds{-5'000}});
  EXPECT_EQ(unix_now_secs(clock), 0);
}

TEST(FormEncoding, SpacesAsPlusAndEverythingElseEscaped) {
  EXPECT_EQ(encode_form({{"a b", "x+y=z&w"}, {"k", "caf\u00e9 *-._~"}}),
            "a+b=x%2By%3Dz%26w&k=caf%C3%A9+*-._%7E");
  EXPECT_EQ(encode_form({}), "");
}

}  // namespace
