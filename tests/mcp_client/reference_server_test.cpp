// The transport against the reference MCP server ("everything", from the pinned test tools)
// run under node with the streamable HTTP transport on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "mcp_client/session.hpp"
#include "mcp_client/transport.hpp"
#include "platform/testing/x_session.hpp"

namespace config = pelzan::config;
namespace platform = pelzan::platform;
using namespace pelzan::mcp;
using json = nlohmann::json;

namespace {

// The reference server, started for the test and stopped at its end.
class ReferenceServer {
 public:
  ReferenceServer() {
    const std::string script = std::string(PELZAN_SOURCE_DIR) + "/tests/tools/mcp-everything-http.mjs";
    auto child = platform::testing::Child::spawn({"node", script}, {}, log_path_);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    child_->quits_on_eof(true);
    // It prints "PORT <n>" once it accepts connections.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.rfind("PORT ", 0) != 0) {
      error_ = "the reference server did not start: " + out;
      return;
    }
    port_ = std::stoi(out.substr(5));
  }

  const std::string& error() const { return error_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::string log_path_ = ::testing::TempDir() + "/mcp-everything.log";
  std::unique_ptr<platform::testing::Child> child_;
  std::string error_;
  int port_ = 0;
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

  // The server has ended the session: the old id is no longer known.
  session.session_id = id;
  auto after = json_rpc_request(session, "tools/list", json::object());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), McpErrorKind::SessionExpired);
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

}  // namespace
