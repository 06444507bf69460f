// The MCP session layer: the handshake (initialize, then notifications/initialized), tool
// listing and tool calls, the one recovery a long-lived connection needs (refresh and
// re-initialise after 401, re-initialise after a lost session) and calls under a deadline.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "mcp_client/credential_store.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/oauth_records.hpp"
#include "mcp_client/transport.hpp"

namespace pelzan::mcp {

inline constexpr std::string_view kRequestedProtocolVersion = "2025-11-25";
inline constexpr std::size_t kInstructionsLimit = 2000;
inline constexpr int kMaxListRequests = 20;

// What a connection holds of an accepted initialize reply.
struct InitializeResult {
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
  std::optional<std::string> instructions;  // cut to 2000 characters
  bool has_tools = false;
  bool operator==(const InitializeResult&) const = default;
};

// One element of a tools/list page.
struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  nlohmann::json input_schema;  // null when missing
  std::optional<nlohmann::json> annotations;
  bool operator==(const Tool&) const = default;
};

// The result of a tools/call reply.
struct CallToolResult {
  std::vector<nlohmann::json> content;
  std::optional<nlohmann::json> structured_content;
  bool is_error = false;
  bool operator==(const CallToolResult&) const = default;
};

struct ToolCall {
  std::string name;
  nlohmann::json arguments;
};

// Listed (every page's tools in order) or Called.
using ToolsReply = std::variant<std::vector<Tool>, CallToolResult>;

// One connected tool server.
struct McpConnection {
  McpConnection(std::string url, config::HttpClient http) : session(std::move(url), std::move(http)) {}

  std::optional<McpCredential> credential;  // absent: the server needed no authorisation
  McpSession session;
  InitializeResult initialize_result;
  std::string credential_key;
  bool fresh_login = false;
};

// The handshake on `session`: its session id and protocol version are cleared first and set
// from an accepted reply.
std::expected<InitializeResult, McpError> mcp_initialize(McpSession& session, const core::CancelToken& cancel = {});

// tools/list (every page, at most 20 requests) without a call, tools/call with one.
std::expected<ToolsReply, McpError> mcp_tools_request(const McpSession& session, const std::optional<ToolCall>& call,
                                                      const core::CancelToken& cancel = {});

// A tool request with one recovery: after 401 a token refresh (the credential saved, the
// save's result ignored), a new handshake and one repeat; after a lost session a new
// handshake and one repeat.
std::expected<ToolsReply, McpError> session_call_with_reauth(McpConnection& connection, const config::HttpClient& http,
                                                             McpCredentialStore& store,
                                                             const std::optional<ToolCall>& call,
                                                             const core::Clock& clock,
                                                             const core::CancelToken& cancel = {});

std::expected<std::vector<Tool>, McpError> mcp_list_tools(McpConnection& connection, const config::HttpClient& http,
                                                          McpCredentialStore& store, const core::Clock& clock,
                                                          const core::CancelToken& cancel = {});

// The outcome of a call under a deadline: the result, an error, or timed out (no error).
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
using CallOutcome = std::variant<CallToolResult, McpError, TimedOut>;

// Calls the tool; when `deadline` (on `clock`) passes while the call still waits, the call
// is abandoned (its HTTP exchange cancelled) and the outcome is TimedOut. A refresh that
// completed before is already saved.
CallOutcome mcp_call_with_timeout(McpConnection& connection, const config::HttpClient& http,
                                  McpCredentialStore& store, const std::string& name, const nlohmann::json& arguments,
                                  const core::Clock& clock, core::SteadyTime deadline);

// True only when the tool's annotations hold readOnlyHint as the JSON boolean true.
bool tool_read_only_hint(const Tool& tool);

// The strict readers of a tools/list element and a tools/call result (the reader's message
// on failure).
std::expected<Tool, std::string> read_tool(const nlohmann::json& value);
std::expected<CallToolResult, std::string> read_call_tool_result(const nlohmann::json& value);

}  // namespace pelzan::mcp
