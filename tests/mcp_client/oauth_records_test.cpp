// The OAuth records' JSON forms and the in-memory credential store.
#include "mcp_client/oauth_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp_client/credential_store.hpp"

using namespace pelzan::mcp;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

McpCredential plain_credential() {
  McpCredential c;
  c.server_url = "https://mcp.example/mcp";
  c.discovery.resource = "https://mcp.example/mcp";
  c.discovery.auth_server.issuer = "https://mcp.example";
  c.discovery.auth_server.authorization_endpoint = "https://mcp.example/authorize";
  c.discovery.auth_server.token_endpoint = "https://mcp.example/token";
  c.discovery.legacy_fallback = true;
  c.client.client_id = "abc";
  c.client.redirect_uri = "http://127.0.0.1:33418/callback";
  c.client.method = "dcr";
  c.tokens.access_token = "at";
  return c;
}

const std::string kPlainText =
    R"({"server_url":"https://mcp.example/mcp","discovery":{"resource":"https://mcp.example/mcp","prm":null,)"
    R"("auth_server":{"issuer":"https://mcp.example","authorization_endpoint":"https://mcp.example/authorize",)"
    R"("token_endpoint":"https://mcp.example/token","registration_endpoint":null,"scopes_supported":[],)"
    R"("code_challenge_methods_supported":[],"token_endpoint_auth_methods_supported":[],)"
    R"("client_id_metadata_document_supported":false},"legacy_fallback":true,"scope":null},)"
    R"("client":{"client_id":"abc","redirect_uri":"http://127.0.0.1:33418/callback","method":"dcr"},)"
    R"("tokens":{"access_token":"at"}})";

McpCredential full_credential() {
  McpCredential c = plain_credential();
  c.discovery.prm = ProtectedResourceMetadata{"https://mcp.example/mcp", {"https://auth.example"}, {"read"}};
  c.discovery.auth_server.registration_endpoint = "https://mcp.example/register";
  c.discovery.auth_server.code_challenge_methods_supported = {"S256"};
  c.discovery.auth_server.client_id_metadata_document_supported = true;
  c.discovery.legacy_fallback = false;
  c.discovery.scope = "read write";
  c.client.client_secret = "s3cret";
  c.tokens.refresh_token = "rt";
  c.tokens.expires_at = -17;
  c.tokens.scope = "read";
  return c;
}

TEST(OAuthRecords, PlainCredentialWritesTheGoldenCompactFormAndReadsBack) {
  EXPECT_EQ(write_record_json(plain_credential()), kPlainText);
  auto back = read_record_json<McpCredential>(kPlainText);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, plain_credential());
  EXPECT_EQ(back->tokens.refresh_token, std::nullopt);
  EXPECT_EQ(back->client.client_secret, std::nullopt);
  EXPECT_EQ(back->discovery.prm, std::nullopt);

  const McpCredential full = full_credential();
  EXPECT_EQ(read_record_json<McpCredential>(write_record_json(full)).value(), full);
  EXPECT_THAT(write_record_json(full.tokens),
              ::testing::Eq(R"({"access_token":"at","refresh_token":"rt","expires_at":-17,"scope":"read"})"));
}

TEST(OAuthRecords, StringsUseTheStandardEscapesOnly) {
  TokenSet t;
  t.access_token = std::string("a/b \"q\" \\ \b\f\n\r\t") + '\x01' + '\x1f' + " caf\u00e9 \U0001F600";
  EXPECT_EQ(write_record_json(t),
            "{\"access_token\":\"a/b \\\"q\\\" \\\\ \\b\\f\\n\\r\\t\\u0001\\u001f caf\u00e9 \U0001F600\"}");
  EXPECT_EQ(read_record_json<TokenSet>(write_record_json(t)).value(), t);
}

TEST(OAuthRecords, DiscoveryMissingOrNullMembers) {
  const std::string auth =
      R"("auth_server":{"authorization_endpoint":"https://a/authorize","token_endpoint":"https://a/token"})";
  auto with_nulls = read_record_json<Discovery>(R"({"resource":"r","prm":null,)" + auth +
                                                R"(,"legacy_fallback":false,"scope":null})");
  auto without = read_record_json<Discovery>(R"({"resource":"r",)" + auth + R"(,"legacy_fallback":false})");
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_EQ(*with_nulls, *without);
  EXPECT_EQ(without->prm, std::nullopt);
  EXPECT_EQ(without->scope, std::nullopt);
  EXPECT_EQ(without->auth_server.issuer, "");

  auto no_fallback = read_record_json<Discovery>(R"({"resource":"r",)" + auth + "}");
  ASSERT_FALSE(no_fallback.has_value());
  EXPECT_THAT(no_fallback.error(), HasSubstr("legacy_fallback"));
}

TEST(OAuthRecords, StrictReadingTable) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::string ep = R"("authorization_endpoint":"https://a/authorize","token_endpoint":"https://a/token")";
  const std::vector<Case> auth_cases = {
      {"no issuer", "{" + ep + "}", true},
      {"registration_endpoint null", "{" + ep + R"(,"registration_endpoint":null})", true},
      {"scopes_supported null", "{" + ep + R"(,"scopes_supported":null})", false},
      {"flag null", "{" + ep + R"(,"client_id_metadata_document_supported":null})", false},
      {"no token_endpoint", R"({"authorization_endpoint":"https://a/authorize"})", false},
      {"no authorization_endpoint", R"({"token_endpoint":"https://a/token"})", false},
      {"unknown members skipped", "{" + ep + R"(,"jwks_uri":"x","extra":{"deep":[1,null]},"Issuer":5})", true},
      {"trailing garbage", "{" + ep + "} x", false},
      {"white space around", "  \n{" + ep + "}\t ", true},
      {"array form", R"(["i","https://a/authorize","https://a/token",null,[],[],[],false])", false},
      {"not UTF-8", "{" + ep + ",\"issuer\":\"\xff\"}", false},
  };
  for (const auto& c : auth_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_record_json<AuthServerMetadata>(c.text).has_value(), c.valid);
  }

  const std::vector<Case> token_cases = {
      {"duplicate access_token", R"({"access_token":"a","access_token":"b"})", false},
      {"duplicate null optional", R"({"access_token":"a","scope":null,"scope":"x"})", false},
      {"expires_at negative", R"({"access_token":"a","expires_at":-30})", true},
      {"expires_at max", R"({"access_token":"a","expires_at":9223372036854775807})", true},
      {"expires_at min", R"({"access_token":"a","expires_at":-9223372036854775808})", true},
      {"expires_at 1.0", R"({"access_token":"a","expires_at":1.0})", false},
      {"expires_at 1e3", R"({"access_token":"a","expires_at":1e3})", false},
      {"expires_at 2^63", R"({"access_token":"a","expires_at":9223372036854775808})", false},
      {"expires_at string", R"({"access_token":"a","expires_at":"5"})", false},
      {"expires_at null", R"({"access_token":"a","expires_at":null})", true},
      {"access_token null", R"({"access_token":null})", false},
      {"names compared exactly", R"({"Access_Token":"a"})", false},
      {"not an object", R"("a")", false},
  };
  for (const auto& c : token_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_record_json<TokenSet>(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(read_record_json<TokenSet>(R"({"access_token":"a","expires_at":-30})")->expires_at, -30);
}

TEST(OAuthRecords, MetadataDocumentsFromBodyBytes) {
  auto empty = read_record_json<ProtectedResourceMetadata>("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, ProtectedResourceMetadata{});
  EXPECT_EQ(write_record_json(*empty), R"({"resource":null,"authorization_servers":[],"scopes_supported":[]})");

  const std::string body =
      R"({"resource":"https://mcp.example/mcp","authorization_servers":["https://b","https://a"],)"
      R"("bearer_methods_supported":["header"],"resource_name":"Example \u00e9"})";
  auto prm = read_record_json<ProtectedResourceMetadata>(body);
  ASSERT_TRUE(prm.has_value()) << prm.error();
  EXPECT_EQ(prm->resource, "https://mcp.example/mcp");
  EXPECT_EQ(prm->authorization_servers, (std::vector<std::string>{"https://b", "https://a"}));
  EXPECT_TRUE(prm->scopes_supported.empty());
  EXPECT_FALSE(read_record_json<ProtectedResourceMetadata>(R"({"scopes_supported":[1]})").has_value());
}

TEST(MemoryCredentialStore, SaveLoadReplaceAndRemove) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.load("k"), std::nullopt);

  ASSERT_TRUE(store.save("k", full_credential()).has_value());
  EXPECT_EQ(store.load("k"), full_credential());
  EXPECT_EQ(store.load("other"), std::nullopt);

  // A credential without secret replaces the one that had it, leaving no secret behind.
  ASSERT_TRUE(store.save("k", plain_credential()).has_value());
  EXPECT_EQ(store.load("k")->client.client_secret, std::nullopt);
  EXPECT_THAT(*store.stored_text("k"), Not(HasSubstr("s3cret")));
  EXPECT_EQ(*store.stored_text("k"), kPlainText);

  // A failing save reports its text and keeps what was stored.
  store.fail_saves("disk full");
  auto failed = store.save("k", full_credential());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(store.load("k"), plain_credential());
  store.fail_saves(std::nullopt);
  EXPECT_EQ(store.save_calls(), 3);

  store.remove("k");
  EXPECT_EQ(store.load("k"), std::nullopt);
}

TEST(MemoryCredentialStore, StoredTextThatDoesNotReadLoadsAsAbsent) {
  MemoryCredentialStore store;
  for (const std::string& text : {kPlainText + " x", kPlainText + "}", std::string("[]"), std::string(""),
                                 std::string(R"({"server_url":"u"})")}) {
    store.put_text("k", text);
    EXPECT_EQ(store.load("k"), std::nullopt) << text;
  }
  store.put_text("k", kPlainText + "\n  ");
  EXPECT_EQ(store.load("k"), plain_credential());
}

}  // namespace
