// The transport against the reference MCP server ("everything", from the pinned test tools):
// the package's own launcher in its streamable-HTTP mode (its express app, its event store,
// its session table) run under node as a child process, pinned to 127.0.0.1 and a port the
// system picks by a preloaded module of the test tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "mcp_client/session.hpp"
#include "mcp_client/transport.hpp"
#include "mcp_client/connect.hpp"
#include "node_server.hpp"

namespace config = pelzan::config;
namespace platform = pelzan::platform;
using namespace pelzan::mcp;
using json = nlohmann::json;

namespace {

// The reference server, started for the test and stopped (SIGTERM) at its end.
class ReferenceServer : public pelzan::mcp::testing::NodeServer {
 public:
  ReferenceServer()
      : NodeServer({"--import", tools() + "/loopback-listen.mjs",
                    tools() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"},
                   {"PORT=0"}, "server-everything", false) {}

 private:
  static std::string tools() { return std::string(PELZAN_SOURCE_DIR) + "/tests/tools"; }
};

TEST(ReferenceServer, InitializeNotifyListToolsAndClose) {
  ReferenceServer server;
  ASSERT_TRUE(server.error().empty()) << server.error();
  McpSession session(server.url(), config::HttpClient::build({}).value());

  auto init = post_json_rpc(session, "initialize",
                            json{{"protocolVersion", "2025-11-25"},
                                 {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "Pelzan"}, {"version", "0.1.0"}}}});
  ASSERT_TRUE(init.has_value()) << init.error().text();
  EXPECT_EQ(init->id, 1u);
  ASSERT_TRUE(init->session_id.has_value());
  auto result = read_jsonrpc_response(std::move(init->message), init->id);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE((*result)["protocolVersion"].is_string());
  session.session_id = init->session_id;
  session.protocol_version = (*result)["protocolVersion"].get<std::string>();

  auto note = post_notification(session, "notifications/initialized");
  ASSERT_TRUE(note.has_value()) << note.error().text();

  auto tools = json_rpc_request(session, "tools/list", json::object());
  ASSERT_TRUE(tools.has_value()) << tools.error().text();
  EXPECT_EQ(session.next_id.load(), 3u);  // tools/list went as id 2
  bool has_echo = false;
  for (const auto& tool : (*tools)["tools"]) has_echo = has_echo || tool["name"] == "echo";
  EXPECT_TRUE(has_echo) << tools->dump();

  const std::string id = *session.session_id;
  close_session(session);
  EXPECT_EQ(session.session_id, std::nullopt);

  // The server has ended the session, and its launcher answers the id it no longer knows with
  // 400 "Bad Request: No valid session ID provided" where the protocol has 404. Only a 404
  // tells a client that its session ended (and to start a new one): a 400 is reported as the
  // HTTP failure it is, the id kept, no new session started behind the caller's back.
  session.session_id = id;
  auto after = json_rpc_request(session, "tools/list", json::object());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), McpErrorKind::Http);
  EXPECT_THAT(after.error().text(), ::testing::HasSubstr("HTTP 400"));
  EXPECT_THAT(after.error().text(), ::testing::HasSubstr("No valid session ID provided"));
  EXPECT_EQ(session.session_id, id);
  EXPECT_EQ(session.next_id.load(), 4u);  // that one request, sent once

  // A new session, as the client starts one: initialize without an id.
  session.session_id.reset();
  auto again = mcp_initialize(session);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_NE(session.session_id, std::optional<std::string>(id));
  close_session(session);
}

TEST(ReferenceServer, SessionHandshakeListingAndEchoCall) {
  ReferenceServer server;
  ASSERT_TRUE(server.error().empty()) << server.error();
  McpSession session(server.url(), config::HttpClient::build({}).value());

  auto init = mcp_initialize(session);
  ASSERT_TRUE(init.has_value()) << init.error().text();
  EXPECT_EQ(session.protocol_version, init->protocol_version);
  EXPECT_TRUE(session.session_id.has_value());
  EXPECT_TRUE(init->has_tools);
  EXPECT_FALSE(init->server_name.empty());

  auto listed = mcp_tools_request(session, std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  const auto& tools = std::get<std::vector<Tool>>(*listed);
  const auto echo = std::find_if(tools.begin(), tools.end(), [](const Tool& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools.end());
  EXPECT_TRUE(echo->input_schema.is_object());

  auto called = mcp_tools_request(session, ToolCall{"echo", json{{"message", "Grüße aus Pelzan"}}});
  ASSERT_TRUE(called.has_value()) << called.error().text();
  const auto& result = std::get<CallToolResult>(*called);
  EXPECT_FALSE(result.is_error);
  ASSERT_FALSE(result.content.empty());
  EXPECT_THAT(result.content[0].value("text", ""), ::testing::HasSubstr("Grüße aus Pelzan"));

  close_session(session);
  EXPECT_EQ(session.session_id, std::nullopt);
}

TEST(ReferenceServer, ConnectWithoutAuthorisationSavesNothing) {
  ReferenceServer server;
  ASSERT_TRUE(server.error().empty()) << server.error();
  pelzan::core::FakeClock clock;
  MemoryCredentialStore store;
  ConnectOptions options;
  options.allow_login = true;
  options.opener = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("unused"); };
  auto connected = mcp_connect(server.url(), "mcp.ref", config::HttpClient::build({}).value(), store, options, clock);
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  EXPECT_FALSE((*connected)->fresh_login);
  EXPECT_EQ((*connected)->credential, std::nullopt);
  EXPECT_EQ((*connected)->credential_key, "mcp.ref");
  EXPECT_TRUE((*connected)->initialize_result.has_tools);
  EXPECT_EQ(store.save_calls(), 0);
  close_session((*connected)->session);
}

}  // namespace
