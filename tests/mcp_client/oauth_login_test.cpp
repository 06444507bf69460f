// The login side of the MCP client: PKCE and state, the discovery candidates, the loopback
// callback (byte-exact answers over raw sockets) and the connect flow against a scripted
// server on 127.0.0.1, with the login time-out in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "mcp_client/connect.hpp"
#include "mcp_client/discovery.hpp"
#include "mcp_client/login.hpp"
#include "mcp_client/pkce.hpp"
#include "mcp_client/token.hpp"
#include "mcp_test_server.hpp"
#include "url/url.hpp"

namespace core = pelzan::core;
namespace config = pelzan::config;
namespace url = pelzan::url;
using namespace pelzan::mcp;
using pelzan::mcp::testing::McpTestServer;
using pelzan::mcp::testing::SeenRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

config::HttpClient client() { return config::HttpClient::build({}).value(); }

// Raw client of the loopback listener: sends bytes, then reads until the server closes.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends the bytes and reads the answer, waiting at most `limit` for the server to end it.
std::string roundtrip_within(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      out += "<no end in time>";
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string roundtrip(int port, const std::string& bytes) { return roundtrip_within(port, bytes, std::chrono::seconds(10)); }

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

}  // namespace

TEST(Pkce, LengthsAlphabetAndTheRfcVector) {
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    const PkcePair pair = pkce_new();
    ASSERT_EQ(pair.verifier.size(), 64u);
    ASSERT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.challenge.find('='), std::string::npos);
    EXPECT_EQ(pair.challenge, s256_challenge(pair.verifier));
    const std::string state = random_verifier_string(kStateLength);
    ASSERT_EQ(state.size(), 32u);
    for (char c : pair.verifier + state) {
      ASSERT_NE(kUnreservedAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), kUnreservedAlphabet.size());  // 28,800 draws reach every character
}

TEST(Discovery, CandidateUrls) {
  auto server = [](const char* u) { return url::parse(u).value(); };
  EXPECT_THAT(protected_resource_candidates(server("https://h.example/mcp/"), {}),
              ElementsAre("https://h.example/.well-known/oauth-protected-resource/mcp",
                          "https://h.example/.well-known/oauth-protected-resource"));
  EXPECT_THAT(protected_resource_candidates(server("https://h.example/"), {}),
              ElementsAre("https://h.example/.well-known/oauth-protected-resource"));
  BearerChallenge challenge;
  challenge.resource_metadata = "https://h.example/prm?x=1";
  EXPECT_THAT(protected_resource_candidates(server("https://h.example:8443/a/b?q#f"), challenge),
              ElementsAre("https://h.example/prm?x=1", "https://h.example:8443/.well-known/oauth-protected-resource/a/b",
                          "https://h.example:8443/.well-known/oauth-protected-resource"));
  challenge.resource_metadata = "not a url";
  EXPECT_EQ(protected_resource_candidates(server("https://h.example/"), challenge).size(), 1u);

  EXPECT_THAT(auth_server_candidates(server("https://auth.example/tenant?t=1")),
              ElementsAre("https://auth.example/.well-known/oauth-authorization-server/tenant",
                          "https://auth.example/.well-known/openid-configuration/tenant",
                          "https://auth.example/tenant/.well-known/openid-configuration?t=1"));
  EXPECT_THAT(auth_server_candidates(server("https://auth.example/")),
              ElementsAre("https://auth.example/.well-known/oauth-authorization-server",
                          "https://auth.example/.well-known/openid-configuration"));
}

TEST(Discovery, ResourceMatchesServer) {
  const url::Url mcp = url::parse("https://h.example/mcp").value();
  const url::Url tools = url::parse("https://h.example/mcp/tools").value();
  struct Case {
    const char* resource;
    const url::Url* server;
    bool match;
  };
  const Case cases[] = {
      {"https://h.example", &mcp, true},       {"https://h.example/mcp/", &mcp, true},
      {"https://h.example/mcp", &tools, true}, {"https://h.example/mc", &mcp, false},
      {"https://h.example:443/mcp", &mcp, true}, {"http://h.example/mcp", &mcp, false},
      {"https://other.example/mcp", &mcp, false}, {"::nonsense", &mcp, false},
      {"https://h.example/mcpx", &mcp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_matches_server(c.resource, *c.server), c.match) << c.resource;
  EXPECT_EQ(canonical_resource_uri(url::parse("HTTPS://H.example?x#y").value()), "https://h.example/");
}

TEST(Authorize, UrlInParameterOrderAndEndpointRule) {
  Discovery d;
  d.resource = "https://h.example/mcp";
  d.auth_server.authorization_endpoint = "https://auth.example/authorize?tenant=a";
  d.scope = "read write";
  ClientRegistration c{"cid", std::nullopt, "http://127.0.0.1:5555/callback", "dcr"};
  const PkcePair pkce{"v", "CHAL"};
  EXPECT_EQ(build_authorize_url(d, c, pkce, "st").value(),
            "https://auth.example/authorize?tenant=a&response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0."
            "0.1%3A5555%2Fcallback&code_challenge=CHAL&code_challenge_method=S256&state=st&resource=https%3A%2F%2Fh."
            "example%2Fmcp&scope=read+write");
  // The endpoint as a browser reads it: the browser is sent there with the state and the
  // PKCE challenge.
  for (const char* good : {"HTTPS://Auth.Example/authorize", "http://127.0.0.1:5555/authorize", "http://[::1]:5555/a",
                           "http://LOCALHOST:5555/a", "https://auth.example/a%2Fb?x=%40"}) {
    d.auth_server.authorization_endpoint = good;
    auto built = build_authorize_url(d, c, pkce, "st");
    EXPECT_TRUE(built.has_value()) << good << ": " << built.error().text();
  }
  for (const char* bad : {"file:///etc/passwd", "myapp://authorize", "http://auth.example/authorize", "nope",
                          "http://192.0.2.1\\@127.0.0.1:5555/authorize", "http://127.0.0.1\\.evil.example/authorize",
                          "http://user@127.0.0.1:5555/authorize", "http://127.0.0.1%2f@192.0.2.1/authorize",
                          "http://127.0.0.1%40192.0.2.1/authorize", "http://127.0.0.1:5555\t/authorize",
                          "\thttp://127.0.0.1:5555/authorize", "http://0x7f.1:5555/authorize",
                          "http://2130706433:5555/authorize", "http://[::ffff:c000:201]:5555/authorize",
                          "http://[::1%25lo]:5555/authorize", "HTTP:/127.0.0.1:5555/authorize"}) {
    d.auth_server.authorization_endpoint = bad;
    auto built = build_authorize_url(d, c, pkce, "st");
    ASSERT_FALSE(built.has_value()) << bad;
    EXPECT_THAT(built.error().text(), HasSubstr("bad authorization endpoint: ")) << bad;
  }
}

TEST(Tokens, ExpiryWithLeeway) {
  core::FakeClock clock;
  const std::int64_t now = unix_now_secs(clock);
  TokenSet t{"a", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(token_expired(t, clock));
  t.expires_at = now + 61;
  EXPECT_FALSE(token_expired(t, clock));
  t.expires_at = now + 60;
  EXPECT_TRUE(token_expired(t, clock));
  t.expires_at = std::numeric_limits<std::int64_t>::min();
  EXPECT_TRUE(token_expired(t, clock));
}

// ---- The loopback callback --------------------------------------------------------------

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = wait_for_browser_redirect(0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    listener_ = std::move(*bound);
    port_ = listener_.port();
  }
  std::future<std::expected<std::string, McpError>> serve(std::string state = "S") {
    return std::async(std::launch::async, [this, state] { return serve_login_callback(listener_, state, clock_, stop_.token()); });
  }
  void TearDown() override { stop_.cancel(); }

  core::FakeClock clock_;
  core::CancelSource stop_;
  LoopbackListener listener_;
  int port_ = 0;
};

TEST_F(CallbackTest, TheOutcomesOfARedirect) {
  EXPECT_EQ(listener_.redirect_uri(), "http://127.0.0.1:" + std::to_string(port_) + "/callback");
  EXPECT_NE(port_, 0);
  const std::string ok_page = login_page_answer(true);
  const std::string fail_page = login_page_answer(false);
  EXPECT_THAT(ok_page, HasSubstr("<h2>已连接 Connected</h2><p>授权完成，可以关闭此页面回到 Pelzan。You can close this tab.</p>"));
  EXPECT_THAT(ok_page, ::testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));

  struct Case {
    std::string target;
    std::optional<std::string> code;
    std::string error;
  };
  const std::string long_description(250, 'd');
  const std::vector<Case> cases = {
      {"/callback?state=S&code=abc%2B1", "abc+1", ""},
      {"/callback?state=S&error=access_denied", std::nullopt, "login not completed: access_denied "},
      {"/callback?code=c&state=S&error=denied&error_description=no+way", std::nullopt, "login not completed: denied no way"},
      {"/callback?state=S", std::nullopt, "OAuth error: callback without code"},
      {"/callback?state=S&error=e&error_description=" + long_description, std::nullopt,
       "login not completed: e " + std::string(198, 'd') + "…"},
  };
  for (const auto& c : cases) {
    auto waiting = serve();
    const std::string answer = roundtrip(port_, get(c.target));
    auto outcome = waiting.get();
    if (c.code) {
      ASSERT_TRUE(outcome.has_value()) << c.target << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, *c.code);
      EXPECT_EQ(answer, ok_page);
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.target;
      EXPECT_EQ(outcome.error().text(), c.error);
      EXPECT_EQ(answer, fail_page);
    }
  }
}

TEST_F(CallbackTest, OtherRequestsDoNotEndTheWait) {
  auto waiting = serve();
  EXPECT_EQ(roundtrip(port_, get("/callback?state=other&code=x")), login_page_answer(false));
  EXPECT_EQ(roundtrip(port_, get("/callback?code=x")), login_page_answer(false));
  const std::string not_found = roundtrip(port_, get("/favicon.ico"));
  EXPECT_EQ(not_found.size(), 64u);
  EXPECT_EQ(not_found, not_found_answer());
  EXPECT_EQ(roundtrip(port_, "GET * HTTP/1.1\r\n\r\n"), "");  // closed without an answer
  EXPECT_EQ(roundtrip(port_, "GARBAGE\r\n\r\n"), not_found_answer());  // no target: the path "/"
  // A head that fills 8,192 bytes without its end is judged on those bytes.
  std::string big = "GET /callback?state=S&code=big&pad=" + std::string(9000, 'p');
  EXPECT_EQ(roundtrip(port_, big), login_page_answer(true));
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(*outcome, "big");
}

TEST_F(CallbackTest, AnIdleConnectionIsDroppedThenTheRedirectIsServed) {
  auto waiting = serve();
  const int idle = connect_to(port_);
  ASSERT_GE(idle, 0);
  std::promise<std::string> answer;
  std::thread browser([&] { answer.set_value(roundtrip(port_, get("/callback?state=S&code=late"))); });
  // Virtual time moves until the idle connection is given up.
  while (waiting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock_.advance(std::chrono::seconds(1));
  browser.join();
  EXPECT_EQ(answer.get_future().get(), login_page_answer(true));
  EXPECT_EQ(waiting.get().value(), "late");
  EXPECT_EQ(read_all(idle), "");  // closed without an answer
  ::close(idle);
}

// Connections that send nothing, or only part of a head, are read beside the browser's: its
// redirect is answered at once, long before their deadline, while they stay open.
TEST_F(CallbackTest, IdleConnectionsDoNotHoldBackTheRedirect) {
  auto waiting = serve();
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(port_));
  const int partial = connect_to(port_);
  ::send(partial, "GET /callback?state=S&co", 24, MSG_NOSIGNAL);
  for (int fd : idle) ASSERT_GE(fd, 0);
  // Virtual time stands still: only reading side by side lets the redirect through.
  EXPECT_EQ(roundtrip_within(port_, get("/favicon.ico"), std::chrono::seconds(1)), not_found_answer());
  EXPECT_EQ(roundtrip_within(port_, get("/callback?state=S&code=now"), std::chrono::seconds(1)), login_page_answer(true));
  EXPECT_EQ(waiting.get().value(), "now");
  for (int fd : idle) {
    EXPECT_EQ(read_all(fd), "");  // closed without an answer when the wait ended
    ::close(fd);
  }
  EXPECT_EQ(read_all(partial), "");
  ::close(partial);
}

// More connections than the wait holds: the oldest are given up and the redirect still lands.
TEST_F(CallbackTest, AFloodOfConnectionsPushesOutTheOldest) {
  auto waiting = serve();
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxCallbackConnections + 8; ++i) idle.push_back(connect_to(port_));
  EXPECT_EQ(roundtrip_within(port_, get("/callback?state=S&code=late"), std::chrono::seconds(2)),
            login_page_answer(true));
  EXPECT_EQ(waiting.get().value(), "late");
  for (int fd : idle) ::close(fd);
}

TEST_F(CallbackTest, CancelEndsTheWait) {
  auto waiting = serve();
  stop_.cancel();
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), McpErrorKind::LoginNotCompleted);
}

// ---- Discovery and the connect flow against a scripted server --------------------------

namespace {

// One scripted protected server: its MCP endpoint "/mcp" accepts only the bearer
// `valid_token`; metadata documents are served from `documents` by path; the token endpoint
// answers from `tokens` in turn.
class OAuthWorld {
 public:
  OAuthWorld() {
    server.on_request([this](const SeenRequest& req, httplib::Response& res) { answer(req, res); });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string mcp() const { return base() + "/mcp"; }

  void standard_documents() {
    documents["/.well-known/oauth-protected-resource/mcp"] =
        json{{"resource", mcp()}, {"authorization_servers", {base()}}, {"scopes_supported", {"a", "b"}}}.dump();
    documents["/.well-known/oauth-authorization-server"] = metadata(base()).dump();
  }
  json metadata(const std::string& issuer) const {
    return json{{"issuer", issuer},
                {"authorization_endpoint", base() + "/authorize"},
                {"token_endpoint", base() + "/token"},
                {"registration_endpoint", base() + "/register"},
                {"code_challenge_methods_supported", {"S256"}}};
  }

  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path == "/mcp") {
        auto body = json::parse(r.body, nullptr, false);
        out.push_back(body.is_object() ? body.value("method", "?") : "?");
      } else {
        out.push_back(r.method + " " + r.path);
      }
    }
    return out;
  }

  McpCredential stored(std::string access, std::optional<std::int64_t> expires_at) const {
    McpCredential c;
    c.server_url = mcp();
    c.discovery.resource = mcp();
    c.discovery.auth_server.issuer = base();
    c.discovery.auth_server.authorization_endpoint = base() + "/authorize";
    c.discovery.auth_server.token_endpoint = base() + "/token";
    c.client = {"cid", std::nullopt, "http://127.0.0.1:1/callback", "dcr"};
    c.tokens = {std::move(access), "r1", expires_at, std::nullopt};
    return c;
  }

  McpTestServer server;
  std::map<std::string, std::string> documents;
  std::string valid_token = "good";
  std::deque<std::string> tokens;  // access tokens handed out in turn
  std::mutex mutex;

 private:
  void answer(const SeenRequest& req, httplib::Response& res) {
    if (req.method == "GET") {
      auto it = documents.find(req.path);
      if (it == documents.end()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(it->second, "application/json");
      return;
    }
    if (req.path == "/token") {
      std::lock_guard g(mutex);
      const std::string next = tokens.empty() ? "none" : tokens.front();
      if (!tokens.empty()) tokens.pop_front();
      res.status = 200;
      res.set_content(json{{"access_token", next}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump(),
                      "application/json");
      return;
    }
    if (req.path == "/register") {
      res.status = 201;
      res.set_content(R"({"client_id":"dyn"})", "application/json");
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (req.header("authorization") != "Bearer " + valid_token) {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token", scope="s1", resource_metadata=")" + base() +
                                              R"(/.well-known/oauth-protected-resource/mcp")");
      return;
    }
    if (!body.contains("id")) {
      res.status = 202;
      return;
    }
    json r = {{"protocolVersion", "2025-11-25"},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "srv"}, {"version", "1"}}}};
    res.status = 200;
    res.set_content(json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", r}}.dump(), "application/json");
  }
};

ConnectOptions login_options(LoginOpener opener) {
  ConnectOptions o;
  o.allow_login = true;
  o.require_s256 = true;
  o.opener = std::move(opener);
  o.login_timeout = std::chrono::seconds(300);
  return o;
}

// A login left running on its own thread; `opened` receives the authorisation URL.
std::future<std::expected<std::unique_ptr<McpConnection>, McpError>> login_in_background(
    OAuthWorld& world, MemoryCredentialStore& store, const core::Clock& clock, std::promise<std::string>& opened,
    core::CancelToken cancel = {}) {
  return std::async(std::launch::async, [&world, &store, &clock, &opened, cancel] {
    return mcp_connect(world.mcp(), "mcp.x", client(), store,
                       login_options([&](const std::string& u) -> std::expected<void, std::string> {
                         opened.set_value(u);
                         return {};
                       }),
                       clock, cancel);
  });
}

}  // namespace

TEST(Connect, RefreshFirstThenA401RefreshesAgain) {
  OAuthWorld world;
  world.valid_token = "t2";
  world.tokens = {"t1", "t2"};
  core::FakeClock clock;
  MemoryCredentialStore store;
  ASSERT_TRUE(store.save("mcp.x", world.stored("old", unix_now_secs(clock) + 30)).has_value());
  auto connected = mcp_connect(world.mcp(), "mcp.x", client(), store, ConnectOptions{}, clock);
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  EXPECT_FALSE((*connected)->fresh_login);
  EXPECT_EQ((*connected)->credential->tokens.access_token, "t2");
  EXPECT_THAT(world.sequence(),
              ElementsAre("POST /token", "initialize", "POST /token", "initialize", "notifications/initialized"));
  EXPECT_EQ(store.load("mcp.x")->tokens.access_token, "t2");
}

TEST(Connect, LoginRefusedCarriesTheFirstChallenge) {
  OAuthWorld world;
  core::FakeClock clock;
  MemoryCredentialStore store;
  // A credential for another URL (a trailing slash apart) is set aside and kept.
  auto other = world.stored("good", std::nullopt);
  other.server_url = world.mcp() + "/";
  ASSERT_TRUE(store.save("mcp.x", other).has_value());
  auto connected = mcp_connect(world.mcp(), "mcp.x", client(), store, ConnectOptions{}, clock);
  ASSERT_FALSE(connected.has_value());
  const auto* required = connected.error().as<McpError::AuthorizationRequired>();
  ASSERT_NE(required, nullptr) << connected.error().text();
  EXPECT_EQ(required->challenge.scope, "s1");
  EXPECT_EQ(required->challenge.error, "invalid_token");
  EXPECT_THAT(world.sequence(), ElementsAre("initialize"));
  EXPECT_EQ(store.load("mcp.x"), other);
}

TEST(Connect, DiscoveryChoices) {
  OAuthWorld world;
  world.standard_documents();
  BearerChallenge challenge;
  auto found = discover(client(), world.mcp(), challenge);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->resource, world.mcp());
  EXPECT_EQ(found->scope, "a b");
  EXPECT_FALSE(found->legacy_fallback);
  challenge.scope = "from-challenge";
  EXPECT_EQ(discover(client(), world.mcp(), challenge)->scope, "from-challenge");

  struct Case {
    std::string issuer;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> issuers = {
      {world.base() + "/", ""},
      {"", ""},
      {"https://elsewhere.example", "OAuth error: issuer mismatch: metadata says https://elsewhere.example, expected " +
                                        world.base()},
  };
  for (const auto& c : issuers) {
    world.documents["/.well-known/oauth-authorization-server"] = world.metadata(c.issuer).dump();
    auto d = discover(client(), world.mcp(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << c.issuer << ": " << d.error().text();
    } else {
      ASSERT_FALSE(d.has_value()) << c.issuer;
      EXPECT_EQ(d.error().text(), c.error);
    }
  }

  // A token endpoint over plain http on another host is passed over like a failed document.
  json plain = world.metadata(world.base());
  plain["token_endpoint"] = "http://tokens.example/token";
  world.documents["/.well-known/oauth-authorization-server"] = plain.dump();
  auto refused = discover(client(), world.mcp(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "OAuth error: authorization server metadata not found");

  // A resource that does not cover the server.
  world.documents["/.well-known/oauth-protected-resource/mcp"] =
      json{{"resource", world.base() + "/other"}, {"authorization_servers", {world.base()}}}.dump();
  EXPECT_EQ(discover(client(), world.mcp(), {}).error().text(),
            "OAuth error: protected resource metadata is for " + world.base() + "/other, not " + world.mcp());
}

TEST(Connect, LegacyFallbackWithS256RequiredEndsAtTheCheck) {
  OAuthWorld world;  // no documents at all
  core::FakeClock clock;
  MemoryCredentialStore store;
  auto connected = mcp_connect(world.mcp(), "mcp.x", client(), store, login_options(nullptr), clock);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "OAuth error: " + world.base() + " does not advertise PKCE S256");
  EXPECT_THAT(world.sequence(),
              ElementsAre("initialize", "GET /.well-known/oauth-protected-resource/mcp",
                          "GET /.well-known/oauth-protected-resource", "GET /.well-known/oauth-authorization-server",
                          "GET /.well-known/openid-configuration"));
}

TEST(Connect, AFailingOpenerEndsTheCallWithItsText) {
  OAuthWorld world;
  world.standard_documents();
  core::FakeClock clock;
  MemoryCredentialStore store;
  std::string opened;
  auto connected = mcp_connect(world.mcp(), "mcp.x", client(), store,
                               login_options([&](const std::string& u) -> std::expected<void, std::string> {
                                 opened = u;
                                 return std::unexpected("no browser here");
                               }),
                               clock);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "OAuth error: no browser here");
  auto authorize = url::parse(opened).value();
  EXPECT_EQ(url::query_param(authorize, "client_id"), "dyn");
  EXPECT_EQ(url::query_param(authorize, "scope"), "s1");  // the challenge's scope wins over the document's
  EXPECT_EQ(store.save_calls(), 0);
}

// The whole login while three idle connections are held on the callback: the browser's
// redirect is answered within a second (their own limit is 5 s, in virtual time that never
// moves here) and the login completes.
TEST(Connect, IdleConnectionsOnTheCallbackDoNotDelayTheLogin) {
  OAuthWorld world;
  world.standard_documents();
  world.tokens = {"good"};
  core::FakeClock clock;
  MemoryCredentialStore store;
  std::promise<std::string> opened;
  auto running = login_in_background(world, store, clock, opened);
  const auto authorize = url::parse(opened.get_future().get()).value();
  const auto redirect = url::parse(url::query_param(authorize, "redirect_uri").value()).value();
  const int port = redirect.port.value();
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(port));
  for (int fd : idle) ASSERT_GE(fd, 0);
  const std::string target = "/callback?code=c1&state=" + url::form_encode(url::query_param(authorize, "state").value());
  EXPECT_EQ(roundtrip_within(port, get(target), std::chrono::seconds(1)), login_page_answer(true));
  auto connected = running.get();
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  EXPECT_TRUE((*connected)->fresh_login);
  EXPECT_EQ(store.load("mcp.x")->tokens.access_token, "good");
  for (int fd : idle) ::close(fd);
}

// Metadata whose authorisation endpoint a browser would read as plain http on another host:
// the browser is never opened with the state and the challenge.
TEST(Connect, AnEndpointABrowserReadsElsewhereNeverReachesTheOpener) {
  OAuthWorld world;
  world.standard_documents();
  json metadata = world.metadata(world.base());
  metadata["authorization_endpoint"] = "http://192.0.2.1\\@127.0.0.1:" + std::to_string(world.server.port()) + "/authorize";
  world.documents["/.well-known/oauth-authorization-server"] = metadata.dump();
  core::FakeClock clock;
  MemoryCredentialStore store;
  int opened = 0;
  auto connected = mcp_connect(world.mcp(), "mcp.x", client(), store,
                               login_options([&](const std::string&) -> std::expected<void, std::string> {
                                 ++opened;
                                 return {};
                               }),
                               clock);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "OAuth error: bad authorization endpoint: the address holds a backslash");
  EXPECT_EQ(opened, 0);
}

TEST(Connect, TheLoginTimesOutInVirtualTimeAndFreesThePort) {
  OAuthWorld world;
  world.standard_documents();
  core::FakeClock clock;
  MemoryCredentialStore store;
  std::string opened;
  auto running = std::async(std::launch::async, [&] {
    return mcp_connect(world.mcp(), "mcp.x", client(), store,
                       login_options([&](const std::string& u) -> std::expected<void, std::string> {
                         opened = u;
                         return {};
                       }),
                       clock);
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto connected = running.get();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "login not completed: timed out waiting for the browser login");
  auto redirect = url::parse(url::query_param(url::parse(opened).value(), "redirect_uri").value()).value();
  ASSERT_TRUE(redirect.port.has_value());
  EXPECT_TRUE(wait_for_browser_redirect(*redirect.port).has_value());  // the port is free again
}

TEST(Connect, DroppingTheConnectClosesTheListener) {
  OAuthWorld world;
  world.standard_documents();
  core::FakeClock clock;
  MemoryCredentialStore store;
  core::CancelSource drop;
  std::promise<std::string> opened;
  auto running = login_in_background(world, store, clock, opened, drop.token());
  const std::string u = opened.get_future().get();
  drop.cancel();
  EXPECT_FALSE(running.get().has_value());
  auto redirect = url::parse(url::query_param(url::parse(u).value(), "redirect_uri").value()).value();
  EXPECT_TRUE(wait_for_browser_redirect(*redirect.port).has_value());
  EXPECT_EQ(store.save_calls(), 0);
}
