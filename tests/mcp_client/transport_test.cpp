// The streamable HTTP transport against a scripted server on 127.0.0.1, and its pure parts
// (challenge parser, event-stream reader, response check, texts) by tables.
#include "mcp_client/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mcp_test_server.hpp"
#include "support/keep_alive_http_server.hpp"

namespace core = pelzan::core;
namespace config = pelzan::config;
using namespace pelzan::mcp;
using pelzan::mcp::testing::McpTestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

namespace {

config::HttpClient make_client() {
  config::HttpClientOptions options;
  options.redirects = config::RedirectPolicy::None;
  return config::HttpClient::build(options).value();
}

std::string result_body(std::uint64_t id, const std::string& result_json) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result_json + "}";
}

class TransportTest : public ::testing::Test {
 protected:
  McpTestServer server;
  McpSession session{server.url(), make_client()};
};

// ---- a server that spoils its kept-alive connection ------------------------------------------

// An MCP server whose answer runs past its Content-Length on a connection it keeps open, the
// extra bytes arriving 50 ms after the next call went out: that tool call reaches the server
// once and fails as a network error; the next call gets its answer on a new connection.
TEST(TransportLeftovers, AToolCallThatMetTheRestOfAnEarlierAnswerArrivesOnceAndFails) {
  using Server = pelzan::testsupport::KeepAliveHttpServer;
  using namespace std::chrono_literals;
  for (const std::size_t overrun : {std::size_t{1}, std::size_t{1024}}) {
    SCOPED_TRACE(std::to_string(overrun) + " extra bytes");
    Server server([&](int request) -> std::vector<Server::Step> {
      const std::string answer = Server::answer(result_body(request + 1, R"({"content":[]})"), "application/json");
      if (request == 0) return {{answer}, {.pause = 50ms, .after_next_request = true}, {std::string(overrun, 'z')}};
      return {{answer}};
    });
    McpSession session{server.url("/mcp"), make_client()};
    auto listed = json_rpc_request(session, "tools/list", json::object());
    ASSERT_TRUE(listed) << listed.error().text();

    const json params = {{"name", "create_note"}, {"arguments", {{"text", "x"}}}};
    auto called = json_rpc_request(session, "tools/call", params);
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().kind(), McpErrorKind::Network);
    EXPECT_EQ(called.error().text(), "network error: Weird server reply");
    ASSERT_TRUE(server.await_answers(2));
    int calls = 0;
    for (const auto& seen : server.requests()) calls += seen.request.body.find("tools/call") != std::string::npos;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// ---- the request and its headers ------------------------------------------------------------

TEST_F(TransportTest, RequestsCarryTheSessionHeadersOnlyWhenHeldAndTakeIdsInOrder) {
  server.on_request([](const pelzan::mcp::testing::SeenRequest& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    if (!body.contains("id")) {
      res.status = 202;
      return;
    }
    res.status = 200;
    res.set_header("Mcp-Session-Id", "sess-42");
    res.set_content(result_body(body["id"].get<std::uint64_t>(), R"({"ok":true})"), "application/json");
  });

  auto first = post_json_rpc(session, "initialize", json{{"a", 1}});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(first->session_id, "sess-42");
  EXPECT_EQ(first->message["result"], json({{"ok", true}}));

  session.bearer = "tok";
  session.session_id = "sess-42";
  session.protocol_version = "2025-06-18";
  ASSERT_TRUE(post_notification(session, "notifications/initialized").has_value());
  auto second = json_rpc_request(session, "tools/list", json::object());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, json({{"ok", true}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_FALSE(seen[0].has("mcp-session-id"));
  EXPECT_FALSE(seen[0].has("mcp-protocol-version"));
  EXPECT_EQ(json::parse(seen[0].body),
            json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"a", 1}}}}));
  EXPECT_EQ(json::parse(seen[1].body), json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  for (const auto& r : {seen[1], seen[2]}) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("mcp-session-id"), "sess-42");
    EXPECT_EQ(r.header("mcp-protocol-version"), "2025-06-18");
  }
  EXPECT_EQ(json::parse(seen[2].body)["id"], 2);
  EXPECT_EQ(session.next_id.load(), 3u);
}

TEST_F(TransportTest, ReplyWithoutSessionHeaderGivesNone) {
  server.reply(200, "application/json", result_body(1, "null"));
  auto reply = post_json_rpc(session, "ping", json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->session_id, std::nullopt);
  EXPECT_TRUE(read_jsonrpc_response(reply->message, reply->id).value().is_null());
}

TEST_F(TransportTest, CloseSessionSendsOneDeleteWithIdAndBearerAndForgetsTheId) {
  server.reply(500, "text/plain", "ignored");
  session.bearer = "tok";
  session.session_id = "sess-1";
  close_session(session);
  EXPECT_EQ(session.session_id, std::nullopt);
  close_session(session);  // nothing to end: nothing sent

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].header("mcp-session-id"), "sess-1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_FALSE(seen[0].has("content-type"));
  EXPECT_FALSE(seen[0].has("mcp-protocol-version"));
  EXPECT_TRUE(seen[0].body.empty());
}

// ---- body size and content types ----------------------------------------------------------

TEST_F(TransportTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIsTooLarge) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string tail = "\"}";
  const std::string at_limit = head + std::string(kMaxResponseBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), 8'388'608u);

  server.reply(200, "application/json", at_limit);
  auto ok = json_rpc_request(session, "big", json::object());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->get<std::string>().size(), kMaxResponseBytes - head.size() - tail.size());

  const std::string over = R"({"jsonrpc":"2.0","id":2,"result":")" +
                           std::string(kMaxResponseBytes - head.size() - tail.size() + 1, 'a') + tail;
  server.reply(200, "application/json", over);
  auto big = json_rpc_request(session, "big", json::object());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), McpErrorKind::Protocol);
  EXPECT_EQ(big.error().text(), "protocol error: response too large");
}

TEST_F(TransportTest, AcceptedWithEmptyBodyFailsARequestButEndsANotification) {
  server.reply(202, "", "");
  auto request = json_rpc_request(session, "x", json::object());
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().kind(), McpErrorKind::Protocol);
  EXPECT_THAT(request.error().text(), StartsWith("protocol error: bad JSON: "));
  EXPECT_TRUE(post_notification(session, "notifications/initialized").has_value());
}

TEST_F(TransportTest, ContentTypeChoosesTheReader) {
  struct Case {
    std::string content_type;
    bool event_stream_body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Text/Event-Stream; charset=utf-8", true, true},
      {"text/event-stream", true, true},
      {"application/json; charset=utf-8", false, true},
      {"text/plain", false, true},
      {"", false, true},
      {"application/json", true, false},  // an event stream under another type is not JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const std::uint64_t id = session.next_id.load();
    const std::string message = result_body(id, R"("r")");
    server.reply(200, c.content_type, c.event_stream_body ? "event: message\ndata: " + message + "\n\n" : message);
    auto result = json_rpc_request(session, "x", json::object());
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, "r");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error().text(), StartsWith("protocol error: bad JSON: "));
    }
  }
}

// A reply body the JSON decoder refuses is the transport's protocol error with the decoder's
// words, whatever refused it: bad syntax, nesting past the limit, a number beyond a double.
TEST_F(TransportTest, UnreadableJsonBodiesAreProtocolErrors) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
  };
  const std::string overflow = R"({"jsonrpc":"2.0","id":ID,"result":{"n":1e400}})";
  const std::vector<Case> cases = {
      {"application/json", overflow,
       "protocol error: bad JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"application/json", std::string(129, '[') + std::string(129, ']'),
       "protocol error: bad JSON: [json.exception.parse_error.101] parse error at byte 129: nested deeper than 128 levels"},
      {"application/json", R"({"jsonrpc":"2.0","id":)",
       "protocol error: bad JSON: [json.exception.parse_error.101] parse error at line 1, column 23: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"text/event-stream", "data: " + overflow + "\n\n", "protocol error: no response in event stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    if (const auto at = body.find("ID"); at != std::string::npos) body.replace(at, 2, std::to_string(session.next_id.load()));
    server.reply(200, c.content_type, body);
    auto result = json_rpc_request(session, "x", json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), McpErrorKind::Protocol);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(TransportTest, InvalidUtf8InTheBodyIsReplacedNotRefused) {
  server.reply(200, "application/json", std::string(R"({"jsonrpc":"2.0","id":1,"result":"a)") + "\xff" + "b\"}");
  auto result = json_rpc_request(session, "x", json::object());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "a\xEF\xBF\xBD" "b");
}

// ---- failures of the exchange -------------------------------------------------------------

TEST_F(TransportTest, CancelStopsAServerThatNeverAnswers) {
  server.hold();
  core::CancelSource source;
  std::thread canceller([&] {
    server.await_requests(1);
    source.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = json_rpc_request(session, "x", json::object(), source.token());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), McpErrorKind::Network);
  EXPECT_EQ(result.error().text(), "network error: request cancelled");
  server.release();
}

TEST(TransportFailure, ClosedPortGivesANetworkErrorThatNamesNoAddress) {
  const int port = McpTestServer::closed_port();
  McpSession session("http://127.0.0.1:" + std::to_string(port) + "/mcp", make_client());
  for (int notification = 0; notification < 2; ++notification) {
    auto error = notification ? post_notification(session, "n").error()
                              : json_rpc_request(session, "x", json::object()).error();
    EXPECT_EQ(error.kind(), McpErrorKind::Network);
    EXPECT_THAT(error.text(), StartsWith("network error: "));
    EXPECT_THAT(error.text(), Not(HasSubstr(std::to_string(port))));
    EXPECT_THAT(error.text(), Not(HasSubstr("127.0.0.1")));
  }
}

TEST_F(TransportTest, StatusesBecomeTheirErrors) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    int status;
    bool with_session;
    H headers;
    std::string content_type;
    std::string body;
    McpErrorKind kind;
    std::string text;
    BearerChallenge challenge;
  };
  const std::string long_body(1000, 'x');
  const std::string body_300(300, 'y');
  const std::vector<Case> cases = {
      {"401 Basic then Bearer", 401, false,
       H{{"WWW-Authenticate", "Basic realm=\"x\""},
         {"WWW-Authenticate", "Bearer resource_metadata=\"https://a.example/prm\", scope=\"read write\""}},
       "", "", McpErrorKind::AuthorizationRequired, "authorization required",
       BearerChallenge{"https://a.example/prm", "read write", std::nullopt}},
      {"401 capitals", 401, false, H{{"WWW-Authenticate", "BEARER error=\"invalid_token\""}}, "", "",
       McpErrorKind::AuthorizationRequired, "authorization required", BearerChallenge{}},
      {"401 value with a byte outside ASCII skipped", 401, false,
       H{{"WWW-Authenticate", "Bearer scope=\"caf\xc3\xa9\""}, {"WWW-Authenticate", "Bearer scope=\"plain\""}}, "", "",
       McpErrorKind::AuthorizationRequired, "authorization required", BearerChallenge{std::nullopt, "plain", std::nullopt}},
      {"401 with session id", 401, true, H{}, "", "", McpErrorKind::AuthorizationRequired, "authorization required",
       BearerChallenge{}},
      {"403 with error", 403, false, H{{"WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"admin\""}},
       "", "", McpErrorKind::Forbidden, "forbidden (insufficient_scope)",
       BearerChallenge{std::nullopt, "admin", "insufficient_scope"}},
      {"403 without challenge", 403, false, H{}, "", "", McpErrorKind::Forbidden, "forbidden", BearerChallenge{}},
      {"404 with session id", 404, true, H{}, "text/plain", "gone", McpErrorKind::SessionExpired, "MCP session expired",
       {}},
      {"404 without session id", 404, false, H{}, "text/plain", "not here", McpErrorKind::Http, "HTTP 404: not here",
       {}},
      {"500 long body cut", 500, false, H{}, "text/plain", long_body, McpErrorKind::Http,
       "HTTP 500: " + std::string(300, 'x') + "\u2026", {}},
      {"500 body of exactly 300", 500, false, H{}, "text/plain", body_300, McpErrorKind::Http, "HTTP 500: " + body_300,
       {}},
      {"503 latin-1 body", 503, false, H{}, "text/plain; charset=ISO-8859-1", "caf\xe9", McpErrorKind::Http,
       "HTTP 503: caf\xc3\xa9", {}},
      {"302 not followed", 302, false, H{{"Location", "/elsewhere"}}, "", "", McpErrorKind::Http, "HTTP 302: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.session_id = c.with_session ? std::optional<std::string>("s") : std::nullopt;
    server.reply(c.status, c.content_type, c.body, c.headers);
    auto result = json_rpc_request(session, "x", json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
    if (auto a = result.error().as<McpError::AuthorizationRequired>()) {
      EXPECT_EQ(a->challenge, c.challenge);
    }
    if (auto f = result.error().as<McpError::Forbidden>()) {
      EXPECT_EQ(f->challenge, c.challenge);
    }
    if (auto h = result.error().as<McpError::Http>()) {
      EXPECT_EQ(h->status, c.status);
    }
    // A notification is judged by the same rules.
    auto note = post_notification(session, "n");
    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().text(), c.text);
  }
}

// ---- the pure parts, by tables ------------------------------------------------------------

TEST(BearerChallengeParser, Cases) {
  struct Case {
    std::string value;
    std::optional<BearerChallenge> want;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"Bearer", BearerChallenge{}},
      {"bearer scope=\"a b\"", BearerChallenge{none, "a b", none}},
      {"  Bearer error=invalid_token  ", BearerChallenge{none, none, "invalid_token"}},
      {"BEARER scope=\"a\"", std::nullopt},
      {"Basic realm=\"x\"", std::nullopt},
      {"Beare", std::nullopt},
      {"Bearer scope=\"say \\\"hi\\\"\"", BearerChallenge{none, "say \"hi\"", none}},
      {"Bearer error=  spaced out  , scope=x", BearerChallenge{none, "x", "spaced out"}},
      {"Bearer Scope=\"a\", ERROR=\"b\", Resource_Metadata=\"c\"", BearerChallenge{"c", "a", "b"}},
      {"Bearer scope=\"first\", scope=\"second\"", BearerChallenge{none, "second", none}},
      {"Bearer error=, scope=x", BearerChallenge{none, "x", ""}},
      {"Bearer realm, error=\"e\"", BearerChallenge{}},
      {"Bearer scope=\"open", BearerChallenge{none, "open", none}},
      {"Bearer scope=\"end\\", BearerChallenge{none, "end", none}},
      {"Bearer realm=\"r\",, ,error=\"e\"", BearerChallenge{none, none, "e"}},
      {"Bearer resource_metadata=\"https://x.example/.well-known/oauth-protected-resource\"",
       BearerChallenge{"https://x.example/.well-known/oauth-protected-resource", none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_www_authenticate(c.value), c.want);
  }
}

TEST(EventStreamReader, Cases) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<json> want;  // nothing: "no response in event stream"
  };
  const std::string response = R"({"jsonrpc":"2.0","id":7,"result":{"v":1}})";
  const json want = json::parse(response);
  const std::vector<Case> cases = {
      {"notification, other id, then the response",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":8,\"result\":1}\n\n"
       "id: 3\ndata: " + response + "\n\n",
       want},
      {"server request with the same id skipped",
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\"}\n\ndata: " + response + "\n\n", want},
      {"last event without blank line", "data: " + response, want},
      {"no space after the colon", "data:" + response + "\n\n", want},
      {"CRLF lines", "event: message\r\ndata: " + response + "\r\n\r\n", want},
      {"two data lines joined by LF", "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":7,\"result\":{\"v\":1}}\n\n", want},
      {"data split so each half is no JSON", "data: {\"jsonrpc\":\"2.0\",\n\ndata: \"id\":7}\n\n", std::nullopt},
      {"upper-case field is not data", "DATA: " + response + "\n\n", std::nullopt},
      {"comment and retry lines ignored", ": hello\nretry: 100\ndata: " + response + "\n\n", want},
      {"string id is no match", "data: {\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":1}\n\n", std::nullopt},
      {"empty stream", "", std::nullopt},
      {"first match wins", "data: " + response + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":2}\n\n", want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_event_stream_response(c.body, 7);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "protocol error: no response in event stream");
    }
  }
  std::string pending = "not json";
  EXPECT_EQ(classify_jsonrpc_message(1, pending), std::nullopt);
  EXPECT_TRUE(pending.empty());
}

TEST(ResponseCheck, Cases) {
  struct Case {
    std::string message;
    std::optional<json> result;  // nothing: the error below
    std::string error;
    std::optional<std::int64_t> code;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})", json{{"a", 1}}, "", {}},
      {R"({"jsonrpc":"2.0","id":5,"result":null})", json(nullptr), "", {}},
      {R"({"jsonrpc":"2.0","id":"5","result":1})", {}, "protocol error: response id mismatch", {}},
      {R"({"jsonrpc":"2.0","id":-5,"result":1})", {}, "protocol error: response id mismatch", {}},
      {R"({"jsonrpc":"2.0","id":5.0,"result":1})", {}, "protocol error: response id mismatch", {}},
      {R"({"jsonrpc":"2.0","id":6,"result":1})", {}, "protocol error: response id mismatch", {}},
      {R"({"jsonrpc":"2.0","result":1})", {}, "protocol error: response id mismatch", {}},
      {R"([1])", {}, "protocol error: response id mismatch", {}},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})", {},
       "MCP error -32601: Method not found", -32601},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601.5,"message":"m"}})", {}, "MCP error 0: m", 0},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":18446744073709551615,"message":"m"}})", {}, "MCP error 0: m", 0},
      {R"({"jsonrpc":"2.0","id":5,"error":{"message":3}})", {}, "MCP error 0: ", 0},
      {R"({"jsonrpc":"2.0","id":5,"error":null,"result":1})", {}, "MCP error 0: ", 0},
      {R"({"jsonrpc":"2.0","id":5})", {}, "protocol error: response without result", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = read_jsonrpc_response(json::parse(c.message), 5);
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.result);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    if (c.code) {
      ASSERT_EQ(got.error().kind(), McpErrorKind::Rpc);
      EXPECT_EQ(got.error().as<McpError::Rpc>()->code, *c.code);
    }
  }
  auto long_message = read_jsonrpc_response(
      json{{"id", 5}, {"error", {{"code", 1}, {"message", std::string(400, 'm')}}}}, 5);
  EXPECT_EQ(long_message.error().as<McpError::Rpc>()->message, std::string(300, 'm') + "\u2026");
}

TEST(TruncateWithEllipsis, CountsUnicodeScalars) {
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc\u2026");
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");
  EXPECT_EQ(truncate_with_ellipsis("\U0001F600\U0001F600", 2), "\U0001F600\U0001F600");
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");
  EXPECT_EQ(truncate_with_ellipsis("a", 0), "\u2026");
}

TEST(McpErrorText, EveryKind) {
  const std::vector<std::pair<McpError, std::string>> cases = {
      {McpError::Network{"Couldn't connect to server"}, "network error: Couldn't connect to server"},
      {McpError::Http{500, "boom"}, "HTTP 500: boom"},
      {McpError::AuthorizationRequired{BearerChallenge{"u", "s", "e"}}, "authorization required"},
      {McpError::Forbidden{BearerChallenge{}}, "forbidden"},
      {McpError::Forbidden{BearerChallenge{std::nullopt, std::nullopt, "insufficient_scope"}},
       "forbidden (insufficient_scope)"},
      {McpError::SessionExpired{}, "MCP session expired"},
      {McpError::Rpc{-32601, "Method not found"}, "MCP error -32601: Method not found"},
      {McpError::Protocol{"response too large"}, "protocol error: response too large"},
      {McpError::OAuth{"no access_token"}, "OAuth error: no access_token"},
      {McpError::LoginNotCompleted{"timed out"}, "login not completed: timed out"},
      {McpError::ClientNotConfigured{"no client id"}, "client not configured: no client id"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_EQ(McpError(McpError::ClientNotConfigured{"x"}).kind(), McpErrorKind::ClientNotConfigured);
  EXPECT_EQ(static_cast<int>(McpError(McpError::Rpc{}).kind()), 5);
}

}  // namespace
