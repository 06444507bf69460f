#include "mcp_client/session.hpp"

#include <array>
#include <thread>

#include "mcp_client/token.hpp"

namespace pelzan::json {

// Any JSON value of a server's reply, taken unchanged.
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> read(const Node& n) { return nlohmann::json(n.to_ordered()); }
  static void write(Writer& w, const nlohmann::json& v) { w.raw(v.dump()); }
};

}  // namespace pelzan::json

namespace pelzan::json {

template <>
struct Record<mcp::Tool> {
  using T = mcp::Tool;
  static constexpr std::string_view name = "Tool";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("title", &T::title).optional(), field("description", &T::description).optional(),
      field("inputSchema", &T::input_schema).defaulted(), field("annotations", &T::annotations).optional());
};

template <>
struct Record<mcp::CallToolResult> {
  using T = mcp::CallToolResult;
  static constexpr std::string_view name = "CallToolResult";
  static constexpr auto fields = std::make_tuple(
      field("content", &T::content).defaulted(), field("structuredContent", &T::structured_content).optional(),
      field("isError", &T::is_error).defaulted());
};

template <>
struct Codec<mcp::Tool> : ObjectOnlyCodec<mcp::Tool> {};
template <>
struct Codec<mcp::CallToolResult> : ObjectOnlyCodec<mcp::CallToolResult> {};

}  // namespace pelzan::json

namespace pelzan::mcp {

namespace {

using njson = nlohmann::json;

constexpr std::array<std::string_view, 3> kAcceptedVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};

std::string string_or_empty(const njson& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::vector<Tool>, McpError> list_tools(const McpSession& session, const core::CancelToken& cancel) {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  for (int count = 1;; ++count) {
    njson params = njson::object();
    if (cursor) params["cursor"] = *cursor;
    auto result = json_rpc_request(session, "tools/list", std::move(params), cancel);
    if (!result) return std::unexpected(std::move(result.error()));
    const njson page = result->is_object() && result->contains("tools") ? (*result)["tools"] : njson();
    auto read = pelzan::json::from_value<std::vector<Tool>>(page);
    if (!read) return std::unexpected(McpError::Protocol{"bad tools/list: " + read.error().text()});
    for (auto& tool : *read) tools.push_back(std::move(tool));
    cursor.reset();
    if (result->is_object()) {
      auto next = result->find("nextCursor");
      if (next != result->end() && next->is_string() && !next->get_ref<const std::string&>().empty()) {
        cursor = next->get<std::string>();
      }
    }
    if (!cursor || count >= kMaxListRequests) return tools;
  }
}

}  // namespace

std::expected<Tool, std::string> read_tool(const nlohmann::json& value) {
  auto read = pelzan::json::from_value<Tool>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<CallToolResult, std::string> read_call_tool_result(const nlohmann::json& value) {
  auto read = pelzan::json::from_value<CallToolResult>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<InitializeResult, McpError> mcp_initialize(McpSession& session, const core::CancelToken& cancel) {
  session.session_id.reset();
  session.protocol_version.reset();
  njson params = {{"protocolVersion", std::string(kRequestedProtocolVersion)},
                 {"capabilities", njson::object()},
                 {"clientInfo", {{"name", "Pelzan"}, {"version", "0.1.0"}}}};
  auto reply = post_json_rpc(session, "initialize", std::move(params), cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read_jsonrpc_response(std::move(reply->message), reply->id);
  if (!result) return std::unexpected(std::move(result.error()));

  const std::string version = string_or_empty(*result, "protocolVersion");
  bool accepted = false;
  for (auto v : kAcceptedVersions) accepted = accepted || v == version;
  if (!accepted) return std::unexpected(McpError::Protocol{"unsupported protocol version " + version});
  session.session_id = reply->session_id;
  session.protocol_version = version;

  auto note = post_notification(session, "notifications/initialized", std::nullopt, cancel);
  if (!note) return std::unexpected(std::move(note.error()));

  InitializeResult out;
  out.protocol_version = version;
  if (auto info = result->find("serverInfo"); info != result->end()) {
    out.server_name = string_or_empty(*info, "name");
    out.server_version = string_or_empty(*info, "version");
  }
  if (auto instructions = result->find("instructions"); instructions != result->end() && instructions->is_string()) {
    out.instructions = truncate_with_ellipsis(instructions->get_ref<const std::string&>(), kInstructionsLimit);
  }
  if (auto caps = result->find("capabilities"); caps != result->end() && caps->is_object()) {
    out.has_tools = caps->contains("tools");
  }
  return out;
}

std::expected<ToolsReply, McpError> mcp_tools_request(const McpSession& session, const std::optional<ToolCall>& call,
                                                      const core::CancelToken& cancel) {
  if (!call) {
    auto tools = list_tools(session, cancel);
    if (!tools) return std::unexpected(std::move(tools.error()));
    return ToolsReply(std::move(*tools));
  }
  auto result = json_rpc_request(session, "tools/call", njson{{"name", call->name}, {"arguments", call->arguments}},
                                 cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  auto read = read_call_tool_result(*result);
  if (!read) return std::unexpected(McpError::Protocol{"bad tools/call: " + read.error()});
  return ToolsReply(std::move(*read));
}

std::expected<ToolsReply, McpError> session_call_with_reauth(McpConnection& connection, const config::HttpClient& http,
                                                             McpCredentialStore& store,
                                                             const std::optional<ToolCall>& call,
                                                             const core::Clock& clock,
                                                             const core::CancelToken& cancel) {
  auto first = mcp_tools_request(connection.session, call, cancel);
  if (first) return first;
  const McpErrorKind kind = first.error().kind();
  if (kind == McpErrorKind::AuthorizationRequired) {
    if (!connection.credential) return first;
    McpCredential& credential = *connection.credential;
    auto refreshed =
        refresh_access_token(http, credential.discovery, credential.client, credential.tokens, clock, cancel);
    if (!refreshed) return first;
    credential.tokens = std::move(*refreshed);
    (void)store.save(connection.credential_key, credential);
    connection.session.bearer = credential.tokens.access_token;
  } else if (kind != McpErrorKind::SessionExpired) {
    return first;
  }
  auto init = mcp_initialize(connection.session, cancel);
  if (!init) return std::unexpected(std::move(init.error()));
  connection.initialize_result = std::move(*init);
  return mcp_tools_request(connection.session, call, cancel);
}

std::expected<std::vector<Tool>, McpError> mcp_list_tools(McpConnection& connection, const config::HttpClient& http,
                                                          McpCredentialStore& store, const core::Clock& clock,
                                                          const core::CancelToken& cancel) {
  auto reply = session_call_with_reauth(connection, http, store, std::nullopt, clock, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::get<std::vector<Tool>>(std::move(*reply));
}

CallOutcome mcp_call_with_timeout(McpConnection& connection, const config::HttpClient& http,
                                  McpCredentialStore& store, const std::string& name, const nlohmann::json& arguments,
                                  const core::Clock& clock, core::SteadyTime deadline) {
  const ToolCall call{name, arguments};
  core::CancelSource abandon;
  core::DeadlineRace<bool> race;
  // The deadline's side of the race: when it passes while the call still waits, the call is
  // abandoned, which stops its HTTP exchange at once.
  std::thread timer([&] {
    if (!race.wait(clock, deadline)) abandon.cancel();
  });
  auto reply = session_call_with_reauth(connection, http, store, call, clock, abandon.token());
  const bool in_time = race.complete(true);
  timer.join();
  if (!in_time) return TimedOut{};
  if (!reply) return std::move(reply.error());
  return std::get<CallToolResult>(std::move(*reply));
}

bool tool_read_only_hint(const Tool& tool) {
  if (!tool.annotations || !tool.annotations->is_object()) return false;
  auto hint = tool.annotations->find("readOnlyHint");
  return hint != tool.annotations->end() && hint->is_boolean() && hint->get<bool>();
}

}  // namespace pelzan::mcp
