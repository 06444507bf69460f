// The session layer against a scripted MCP and token server on 127.0.0.1 (one server, every
// request recorded in order), with time in virtual time where deadlines matter.
#include "mcp_client/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mcp_test_server.hpp"

namespace core = pelzan::core;
namespace config = pelzan::config;
using namespace pelzan::mcp;
using pelzan::mcp::testing::McpTestServer;
using pelzan::mcp::testing::SeenRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

namespace {

// How the scripted server behaves; set by a test before its calls.
struct Script {
  std::string version = "2025-11-25";  // empty: no protocolVersion member
  std::optional<std::string> session_header = "sid-1";
  json extra_result = json::object();  // merged into the initialize result
  int notification_status = 202;
  // tools/list: the result for a page, given the request's params and its count (from 1).
  std::function<json(const json& params, int page)> list = [](const json&, int) {
    return json{{"tools", json::array({{{"name", "t"}}})}};
  };
  json call_result = json{{"content", json::array({{{"type", "text"}, {"text", "hi"}}})}};
  // Tool requests answer 401 unless they carry this bearer; empty: never.
  std::string tools_need_bearer;
  bool tools_always_401 = false;
  int tools_404_left = 0;
  std::string hold_method;  // its answer waits until the server is released
  int token_status = 200;
  std::string token_body = R"({"access_token":"new","token_type":"Bearer","refresh_token":"r2"})";
};

std::string label(const SeenRequest& r) {
  if (r.path == "/token") return "token";
  if (r.method == "DELETE") return "DELETE";
  auto body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("method") ? body["method"].get<std::string>() : std::string("?");
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    server.on_request([this](const SeenRequest& req, httplib::Response& res) { answer(req, res); });
    connection.credential_key = "key";
  }

  void answer(const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/token") {
      res.status = script.token_status;
      res.set_content(script.token_body, "application/json");
      return;
    }
    const json body = json::parse(req.body);
    const std::string method = body.value("method", "");
    if (!body.contains("id")) {
      res.status = script.notification_status;
      return;
    }
    const json id = body["id"];
    if (method == script.hold_method) {
      server.hold_here();
      return;
    }
    auto result = [&](json value) {
      res.status = 200;
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}.dump(), "application/json");
    };
    if (method == "initialize") {
      json r = {{"capabilities", {{"tools", json::object()}}}, {"serverInfo", {{"name", "srv"}, {"version", "1.2"}}}};
      if (!script.version.empty()) r["protocolVersion"] = script.version;
      r.update(script.extra_result);
      if (script.session_header) res.set_header("Mcp-Session-Id", *script.session_header);
      result(r);
      return;
    }
    if (script.tools_always_401 ||
        (!script.tools_need_bearer.empty() && req.header("authorization") != "Bearer " + script.tools_need_bearer)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token", resource_metadata="https://m/prm")");
      return;
    }
    if (script.tools_404_left > 0) {
      --script.tools_404_left;
      res.status = 404;
      return;
    }
    if (method == "tools/list") {
      result(script.list(body["params"], ++pages));
      return;
    }
    result(script.call_result);
  }

  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(label(r));
    return out;
  }

  McpCredential credential() const {
    McpCredential c;
    c.server_url = server.url();
    c.discovery.resource = server.url();
    c.discovery.auth_server.authorization_endpoint = server.url("/authorize");
    c.discovery.auth_server.token_endpoint = server.url("/token");
    c.discovery.legacy_fallback = true;
    c.client = {"cid", std::nullopt, "http://127.0.0.1:1/cb", "dcr"};
    c.tokens = {"old", "r1", std::nullopt, std::nullopt};
    return c;
  }

  Script script;
  int pages = 0;
  McpTestServer server;
  config::HttpClient http = config::HttpClient::build({}).value();
  McpConnection connection{server.url(), http};
  MemoryCredentialStore store;
  core::FakeClock clock;
};

// ---- the handshake --------------------------------------------------------------------------

TEST_F(SessionTest, InitializeSendsTheHandshakeAndKeepsTheSession) {
  connection.session.bearer = "tok";
  connection.session.session_id = "stale";
  connection.session.protocol_version = "2025-03-26";
  auto init = mcp_initialize(connection.session);
  ASSERT_TRUE(init.has_value()) << init.error().text();
  EXPECT_EQ(*init, (InitializeResult{"2025-11-25", "srv", "1.2", std::nullopt, true}));
  EXPECT_EQ(connection.session.session_id, "sid-1");
  EXPECT_EQ(connection.session.protocol_version, "2025-11-25");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("mcp-session-id"));
  EXPECT_FALSE(seen[0].has("mcp-protocol-version"));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  const json sent = json::parse(seen[0].body);
  EXPECT_EQ(sent["params"], json::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                                        R"("clientInfo":{"name":"Pelzan","version":"0.1.0"}})"));
  EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(seen[1].header("mcp-session-id"), "sid-1");
  EXPECT_EQ(seen[1].header("mcp-protocol-version"), "2025-11-25");
}

TEST_F(SessionTest, HandshakeTable) {
  struct Case {
    std::string name;
    std::function<void(Script&)> setup;
    std::string error;  // empty: accepted
    std::function<void(const InitializeResult&, const McpSession&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"2025-06-18 accepted and sent later", [](Script& s) { s.version = "2025-06-18"; }, "",
       [](const InitializeResult& r, const McpSession& s) {
         EXPECT_EQ(r.protocol_version, "2025-06-18");
         EXPECT_EQ(s.protocol_version, "2025-06-18");
       }},
      {"2025-03-26 accepted", [](Script& s) { s.version = "2025-03-26"; }, ""},
      {"2024-11-05 refused", [](Script& s) { s.version = "2024-11-05"; },
       "protocol error: unsupported protocol version 2024-11-05"},
      {"missing version refused", [](Script& s) { s.version = ""; }, "protocol error: unsupported protocol version "},
      {"numeric version refused", [](Script& s) { s.extra_result = {{"protocolVersion", 20250618}}; },
       "protocol error: unsupported protocol version "},
      {"no session header", [](Script& s) { s.session_header.reset(); }, "",
       [](const InitializeResult&, const McpSession& s) { EXPECT_EQ(s.session_id, std::nullopt); }},
      {"no serverInfo, long instructions, tools null",
       [](Script& s) {
         s.extra_result = {{"serverInfo", nullptr},
                           {"instructions", std::string(2500, 'i')},
                           {"capabilities", {{"tools", nullptr}}}};
       },
       "",
       [](const InitializeResult& r, const McpSession&) {
         EXPECT_EQ(r.server_name, "");
         EXPECT_EQ(r.server_version, "");
         EXPECT_EQ(r.instructions, std::string(2000, 'i') + "\u2026");
         EXPECT_TRUE(r.has_tools);
       }},
      {"instructions object, no tools",
       [](Script& s) { s.extra_result = {{"instructions", {{"a", 1}}}, {"capabilities", {{"prompts", {}}}}}; }, "",
       [](const InitializeResult& r, const McpSession&) {
         EXPECT_EQ(r.instructions, std::nullopt);
         EXPECT_FALSE(r.has_tools);
       }},
      {"notification 404 with session id", [](Script& s) { s.notification_status = 404; }, "MCP session expired",
       [](const InitializeResult&, const McpSession& s) {
         EXPECT_EQ(s.session_id, "sid-1");  // the session stays open
       }},
      {"notification 200", [](Script& s) { s.notification_status = 200; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    c.setup(script);
    McpSession session(server.url(), http);
    auto init = mcp_initialize(session);
    if (c.error.empty()) {
      ASSERT_TRUE(init.has_value()) << init.error().text();
      // A later request carries the accepted version and the session id when there is one.
      ASSERT_TRUE(mcp_tools_request(session, std::nullopt).has_value());
      const auto last = server.requests().back();
      EXPECT_EQ(last.header("mcp-protocol-version"), *session.protocol_version);
      EXPECT_EQ(last.has("mcp-session-id"), session.session_id.has_value());
    } else {
      ASSERT_FALSE(init.has_value());
      EXPECT_EQ(init.error().text(), c.error);
      if (init.error().kind() == McpErrorKind::Protocol) {
        EXPECT_EQ(session.session_id, std::nullopt);
        EXPECT_EQ(session.protocol_version, std::nullopt);
      }
    }
    if (c.check) c.check(init.value_or(InitializeResult{}), session);
  }
}

// ---- listing and calling ------------------------------------------------------------------

TEST_F(SessionTest, EndlessCursorStopsAfterTwentyRequestsWithoutError) {
  script.list = [](const json&, int page) {
    return json{{"tools", json::array({{{"name", "t" + std::to_string(page)}}})},
                {"nextCursor", "c" + std::to_string(page)}};
  };
  auto reply = mcp_tools_request(connection.session, std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  const auto& tools = std::get<std::vector<Tool>>(*reply);
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front().name, "t1");
  EXPECT_EQ(tools.back().name, "t20");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(json::parse(seen[0].body)["params"], json::object());
  EXPECT_EQ(json::parse(seen[1].body)["params"], json({{"cursor", "c1"}}));
  EXPECT_EQ(json::parse(seen[19].body)["params"], json({{"cursor", "c19"}}));
}

TEST_F(SessionTest, ListingPagesTable) {
  struct Case {
    std::string name;
    std::function<json(const json&, int)> list;
    std::size_t requests;
    std::string error;  // empty: success
  };
  const json one = json::array({{{"name", "a"}}});
  const std::vector<Case> cases = {
      {"empty cursor ends", [&](const json&, int) { return json{{"tools", one}, {"nextCursor", ""}}; }, 1, ""},
      {"numeric cursor ends", [&](const json&, int) { return json{{"tools", one}, {"nextCursor", 7}}; }, 1, ""},
      {"null cursor ends", [&](const json&, int) { return json{{"tools", one}, {"nextCursor", nullptr}}; }, 1, ""},
      {"bad second page fails all",
       [&](const json&, int page) {
         return page == 1 ? json{{"tools", one}, {"nextCursor", "x"}} : json{{"tools", {{"a", 1}}}};
       },
       2, "protocol error: bad tools/list: invalid type: map, expected a sequence"},
      {"tool without name",
       [&](const json&, int) { return json{{"tools", json::array({{{"title", "x"}}})}}; }, 1,
       "protocol error: bad tools/list: missing field `name`"},
      {"tools missing", [&](const json&, int) { return json::object(); }, 1,
       "protocol error: bad tools/list: invalid type: null, expected a sequence"},
      {"numeric title", [&](const json&, int) { return json{{"tools", json::array({{{"name", "a"}, {"title", 1}}})}}; },
       1, "protocol error: bad tools/list: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pages from this case's script on the fixture's server (a server per case would wait
    // for the client's idle connection when it stops).
    script.list = c.list;
    pages = 0;
    const std::size_t before = server.requests().size();
    McpSession session(server.url(), http);
    auto reply = mcp_tools_request(session, std::nullopt);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      EXPECT_EQ(std::get<std::vector<Tool>>(*reply).size(), 1u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().text(), c.error);
    }
  }
}

TEST_F(SessionTest, ToolAndCallResultReaders) {
  auto tool = read_tool(json::parse(R"({"name":"n","title":null,"extra":1,"annotations":{"readOnlyHint":true}})"));
  ASSERT_TRUE(tool.has_value()) << tool.error();
  EXPECT_EQ(tool->title, std::nullopt);
  EXPECT_TRUE(tool->input_schema.is_null());
  EXPECT_TRUE(tool_read_only_hint(*tool));

  const std::vector<std::pair<std::string, bool>> hints = {
      {R"({"name":"n"})", false},
      {R"({"name":"n","annotations":{"readOnlyHint":"true"}})", false},
      {R"({"name":"n","annotations":{"readOnlyHint":false}})", false},
      {R"({"name":"n","annotations":[true]})", false},
      {R"({"name":"n","annotations":{"readOnlyHint":true}})", true},
  };
  for (const auto& [text, want] : hints) EXPECT_EQ(tool_read_only_hint(read_tool(json::parse(text)).value()), want) << text;

  EXPECT_EQ(read_call_tool_result(json::object()).value(), CallToolResult{});
  EXPECT_FALSE(read_call_tool_result(json::parse(R"({"isError":null})")).has_value());
  EXPECT_FALSE(read_call_tool_result(json::parse(R"({"content":null})")).has_value());
  auto full = read_call_tool_result(json::parse(R"({"content":[{"type":"text"},null],"structuredContent":null,"isError":true})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->content.size(), 2u);
  EXPECT_EQ(full->structured_content, std::nullopt);
  EXPECT_TRUE(full->is_error);

  script.call_result = json::parse(R"({"isError":null})");
  auto bad = mcp_tools_request(connection.session, ToolCall{"t", json::object()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), StartsWith("protocol error: bad tools/call: "));
  script.call_result = json::parse(R"({"content":[],"isError":true})");
  auto called = mcp_tools_request(connection.session, ToolCall{"t", json{{"x", 1}}});
  ASSERT_TRUE(called.has_value()) << called.error().text();
  EXPECT_TRUE(std::get<CallToolResult>(*called).is_error);
  EXPECT_EQ(json::parse(server.requests().back().body)["params"], json::parse(R"({"name":"t","arguments":{"x":1}})"));
}

// ---- recovery -----------------------------------------------------------------------------

TEST_F(SessionTest, UnauthorizedWithoutCredentialIsReturnedAsIs) {
  script.tools_always_401 = true;
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_FALSE(reply.has_value());
  ASSERT_EQ(reply.error().kind(), McpErrorKind::AuthorizationRequired);
  EXPECT_EQ(reply.error().as<McpError::AuthorizationRequired>()->challenge.error, "invalid_token");
  EXPECT_THAT(sequence(), ElementsAre("tools/list"));
}

TEST_F(SessionTest, UnauthorizedRefreshesSavesReinitialisesAndRepeatsOnce) {
  script.tools_need_bearer = "new";
  connection.credential = credential();
  connection.session.bearer = "old";
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_THAT(sequence(), ElementsAre("tools/list", "token", "initialize", "notifications/initialized", "tools/list"));
  EXPECT_EQ(connection.session.bearer, "new");
  EXPECT_EQ(connection.credential->tokens, (TokenSet{"new", "r2", std::nullopt, std::nullopt}));
  EXPECT_EQ(store.load("key"), connection.credential);
  EXPECT_EQ(connection.initialize_result.server_name, "srv");
}

TEST_F(SessionTest, SecondUnauthorizedIsReturnedWithoutAnotherRecovery) {
  script.tools_always_401 = true;
  connection.credential = credential();
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), McpErrorKind::AuthorizationRequired);
  EXPECT_THAT(sequence(), ElementsAre("tools/list", "token", "initialize", "notifications/initialized", "tools/list"));
}

TEST_F(SessionTest, FailedRefreshReturnsTheFirstChallenge) {
  script.tools_always_401 = true;
  script.token_status = 400;
  script.token_body = R"({"error":"invalid_grant"})";
  connection.credential = credential();
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_FALSE(reply.has_value());
  ASSERT_EQ(reply.error().kind(), McpErrorKind::AuthorizationRequired);
  EXPECT_EQ(reply.error().as<McpError::AuthorizationRequired>()->challenge,
            (BearerChallenge{"https://m/prm", std::nullopt, "invalid_token"}));
  EXPECT_THAT(sequence(), ElementsAre("tools/list", "token"));
  EXPECT_EQ(connection.credential->tokens.access_token, "old");
  EXPECT_EQ(store.save_calls(), 0);
}

TEST_F(SessionTest, FailingSaveIsIgnored) {
  script.tools_need_bearer = "new";
  connection.credential = credential();
  store.fail_saves("read-only");
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(store.save_calls(), 1);
  EXPECT_EQ(connection.credential->tokens.access_token, "new");
}

TEST_F(SessionTest, LostSessionReinitialisesWithoutRefresh) {
  connection.credential = credential();
  connection.session.session_id = "gone";
  script.tools_404_left = 1;
  auto reply = mcp_list_tools(connection, http, store, clock);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_THAT(sequence(), ElementsAre("tools/list", "initialize", "notifications/initialized", "tools/list"));
  EXPECT_EQ(connection.session.session_id, "sid-1");

  // A second loss on the repeat is returned.
  connection.session.session_id = "gone";
  script.tools_404_left = 2;
  auto again = mcp_list_tools(connection, http, store, clock);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), McpErrorKind::SessionExpired);
}

// ---- deadlines ----------------------------------------------------------------------------

TEST_F(SessionTest, DeadlinePassingFirstGivesTimedOutAndAbandonsTheExchange) {
  server.hold();
  const auto deadline = clock.now() + std::chrono::seconds(20);
  CallOutcome outcome;
  std::thread caller([&] { outcome = mcp_call_with_timeout(connection, http, store, "slow", json::object(), clock, deadline); });
  ASSERT_TRUE(server.await_requests(1));
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(server.requests().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  caller.join();  // returns although the server still holds its answer
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
  server.release();
}

TEST_F(SessionTest, RefreshDoneBeforeTheDeadlineIsAlreadySaved) {
  script.tools_need_bearer = "new";
  script.hold_method = "initialize";
  connection.credential = credential();
  const auto deadline = clock.now() + std::chrono::seconds(20);
  CallOutcome outcome;
  std::thread caller([&] { outcome = mcp_call_with_timeout(connection, http, store, "t", json::object(), clock, deadline); });
  ASSERT_TRUE(server.await_requests(3));  // tools/call, token, initialize (held)
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(20));
  caller.join();
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
  EXPECT_THAT(sequence(), ElementsAre("tools/call", "token", "initialize"));
  ASSERT_TRUE(store.load("key").has_value());
  EXPECT_EQ(store.load("key")->tokens.access_token, "new");
  server.release();
}

// A server on a plain socket that reads one request and then waits until the client closes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[4096];
      std::string got;
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          std::lock_guard g(mutex_);
          closed_ = n == 0;
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
          std::lock_guard g(mutex_);
          seen_ = true;
          cv_.notify_all();
        }
      }
      cv_.notify_all();
      ::close(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  bool await_request() {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return seen_; });
  }
  bool await_close() {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return closed_; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool seen_ = false;
  bool closed_ = false;
};

TEST(CallDeadline, AbandonedCallClosesItsConnection) {
  SilentServer silent;
  core::FakeClock clock;
  MemoryCredentialStore store;
  // A client of its own: the connection must not stay pooled anywhere.
  config::HttpClient http = config::HttpClient::build({}).value();
  McpConnection connection(silent.url(), http);
  CallOutcome outcome;
  std::thread caller([&] {
    outcome = mcp_call_with_timeout(connection, http, store, "t", json::object(), clock,
                                    clock.now() + std::chrono::seconds(20));
  });
  ASSERT_TRUE(silent.await_request());
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(20));
  caller.join();
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
  EXPECT_TRUE(silent.await_close());
}

TEST_F(SessionTest, AnswerBeforeTheDeadlineIsReturned) {
  const auto deadline = clock.now() + std::chrono::seconds(20);
  auto outcome = mcp_call_with_timeout(connection, http, store, "t", json::object(), clock, deadline);
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(outcome));
  EXPECT_EQ(std::get<CallToolResult>(outcome).content.at(0)["text"], "hi");

  script.tools_always_401 = true;
  auto refused = mcp_call_with_timeout(connection, http, store, "t", json::object(), clock, deadline);
  ASSERT_TRUE(std::holds_alternative<McpError>(refused));
  EXPECT_EQ(std::get<McpError>(refused).kind(), McpErrorKind::AuthorizationRequired);
}

}  // namespace
