// The streamable HTTP transport of the MCP client: every JSON-RPC message is one POST to the
// server's endpoint URL, answered by a JSON body or by a server-sent event stream that
// carries the response. The transport neither retries nor re-authorises: it reports what
// happened as an McpError and the session and connect flows decide what follows.
//
// Operations block the calling task until the exchange ends; a fired cancel token stops the
// HTTP transfer at once (the failure is a Network error).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "mcp_client/error.hpp"

namespace pelzan::mcp {

// The greatest reply body accepted, in bytes: the bound of every reader of outside services.
inline constexpr std::size_t kMaxResponseBytes = config::kMaxReplyBytes;
// Server texts put into errors are cut to this many characters.
inline constexpr std::size_t kServerTextLimit = 300;
inline constexpr std::chrono::milliseconds kPostTimeout{30'000};
inline constexpr std::chrono::milliseconds kCloseTimeout{5'000};

// The record on which requests are made. Requests only read it (and take ids); the session
// and connect flows change bearer, session_id and protocol_version between requests while
// they hold it alone.
struct McpSession {
  McpSession(std::string endpoint, config::HttpClient client) : url(std::move(endpoint)), http(std::move(client)) {}

  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::chrono::milliseconds timeout = kPostTimeout;
  config::HttpClient http;  // a handle: copies share the program's client
  mutable std::atomic<std::uint64_t> next_id{1};  // taken by each request, also on a shared record
};

// The reply to a request, before its response check.
struct RpcReply {
  std::optional<std::string> session_id;  // the reply's `mcp-session-id` header
  nlohmann::json message;
  std::uint64_t id = 0;  // the id the request was sent with
};

// The POST that carries `body`, not yet sent: POST to the session URL, its time limit,
// Accept, Content-Type, the serialised body, then Authorization, Mcp-Session-Id and
// MCP-Protocol-Version where the session holds them.
config::HttpRequest build_mcp_post(const McpSession& session, const nlohmann::json& body);

// A request with the next id; the reply's message is picked out of its JSON or event-stream
// body but not checked.
std::expected<RpcReply, McpError> post_json_rpc(const McpSession& session, std::string_view method,
                                                nlohmann::json params, const core::CancelToken& cancel = {});

// A request and its response check: the value of the reply's `result` member.
std::expected<nlohmann::json, McpError> json_rpc_request(const McpSession& session, std::string_view method,
                                                         nlohmann::json params, const core::CancelToken& cancel = {});

// A notification (no id; `params` only when given). A 2xx reply ends it unread.
std::expected<void, McpError> post_notification(const McpSession& session, std::string_view method,
                                                std::optional<nlohmann::json> params = std::nullopt,
                                                const core::CancelToken& cancel = {});

// Takes the session id out of the record and, when there was one, sends DELETE with it
// (5 s, only Mcp-Session-Id and Authorization). The outcome is ignored.
void close_session(McpSession& session, const core::CancelToken& cancel = {});

// The reply unchanged when its status is 2xx, else its error: AuthorizationRequired or
// Forbidden with the first usable Bearer challenge on 401 and 403, SessionExpired on 404
// while the session holds an id, else Http with the body decoded by its charset and cut.
std::expected<config::HttpResponse, McpError> classify_http_failure(const McpSession& session,
                                                                    config::HttpResponse reply);

// The Bearer challenge of one `www-authenticate` value, or nothing when it is none.
std::optional<BearerChallenge> parse_www_authenticate(std::string_view value);

// The `result` of a response whose id is `expected_id`, or its error.
std::expected<nlohmann::json, McpError> read_jsonrpc_response(nlohmann::json message, std::uint64_t expected_id);

// The response with `expected_id` among the events of a whole event-stream body.
std::expected<nlohmann::json, McpError> read_event_stream_response(std::string_view body, std::uint64_t expected_id);

// One event's pending data (emptied by the call): the response with `expected_id`, or
// nothing for empty data, data that is not JSON, a server request or notification, or
// another id.
std::optional<nlohmann::json> classify_jsonrpc_message(std::uint64_t expected_id, std::string& pending);

// The first `max_chars` Unicode scalar values of `text` followed by "…" when it is longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// A failure of the HTTP client as a Network error: the client's description of the failure
// alone, never the URL, host or port.
McpError network_error(const config::HttpError& error);

// One small JSON exchange of the login flow (client registration, the token endpoint): the
// answer's status and its body as JSON, null when the body is not JSON, longer than
// kMaxResponseBytes or could not be read whole. A transfer that ends before a status, or is
// cancelled, is a Network error.
struct JsonReply {
  long status = 0;
  nlohmann::json body;
};
std::expected<JsonReply, McpError> send_for_json(const config::HttpClient& http, config::HttpRequest request,
                                                 const core::CancelToken& cancel);

// True when a header value holds visible ASCII characters and tabs only (bytes 32 to 126
// and 9), the rule for every reply header value the library reads.
bool is_usable_header_value(std::string_view value);

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace pelzan::mcp
