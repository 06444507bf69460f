// Connectors reached through a vendor's hosted MCP server: the failure texts, the item kind of
// a listing tool's answer, the two login openers, the credential store over the connector
// secrets, the listing fetch with its tool choice and result reading, and the browser-login
// connect with its registry of logins in progress.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/http_client.hpp"
#include "connectors/catalog.hpp"
#include "connectors/records.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "mcp_client/connect.hpp"
#include "mcp_client/credential_store.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/session.hpp"

namespace pelzan::connectors {

inline constexpr std::size_t kMcpItemLimit = 200;
inline constexpr std::size_t kMcpLineItemLimit = 50;
inline constexpr int kMcpWalkDepthLimit = 7;
inline constexpr std::chrono::seconds kMcpToolTimeout{20};
inline constexpr std::chrono::seconds kMcpLoginWait{300};

// A new client for MCP servers (30 s per request).
std::expected<config::HttpClient, std::string> connector_http_client();
std::string mcp_error_message(const mcp::McpError& error);
ItemKind classify_item_kind(std::string_view tool_name, ConnectorCategory category);

// Opens the URL in the default browser through the application's opener; `open` is that
// opener's open_url (injected so the command hands over the running application's one).
mcp::LoginOpener browser_login_opener(std::function<std::expected<void, std::string>(const std::string&)> open);
// Always "需要重新登录".
std::expected<void, std::string> refuse_browser_login(const std::string& authorize_url);

// The MCP credentials as entries {"credential": compact JSON text} of the connector secrets.
class SecretsCredentialStore final : public mcp::McpCredentialStore {
 public:
  std::optional<mcp::McpCredential> load(std::string_view key) override;
  std::expected<void, std::string> save(std::string_view key, const mcp::McpCredential& credential) override;
  void remove(std::string_view key) override;
};
SecretsCredentialStore& secrets_credential_store();

bool tool_is_callable(const mcp::Tool& tool);
std::vector<mcp::Tool> pick_listing_tool(std::string_view connector_id, const std::vector<mcp::Tool>& tools);
std::vector<Item> items_from_tool_result(const mcp::CallToolResult& result, ItemKind kind);

struct McpListing {
  FetchedContext fetched;
  std::vector<std::string> tools_read;
};

// Lists the tools, calls at most two listings (20 s each), closes the session, and reads the
// items; the error is the user text of a failed tool listing.
std::expected<McpListing, std::string> fetch_mcp_listing(mcp::McpConnection& connection, const config::HttpClient& http,
                                                         mcp::McpCredentialStore& store,
                                                         const ConnectorDescriptor& descriptor,
                                                         const core::Clock& clock);

mcp::OAuthClientPreset oauth_client_preset(std::string_view id);
TextMap build_mcp_connection_config(const std::string& server_url, const std::vector<std::string>& tools_read);

struct McpConnectRequest {
  std::string server_url;
  std::string credential_key;
  mcp::ConnectOptions options;
};
struct McpCancelled {};
// Connects (logging in when needed and allowed) and reads the first listing; a fired cancel
// token abandons the wait or request under way.
std::expected<McpListing, std::variant<std::string, McpCancelled>> mcp_connect_and_fetch(
    const McpConnectRequest& request, const config::HttpClient& http, mcp::McpCredentialStore& store,
    const ConnectorDescriptor& descriptor, const core::Clock& clock, const core::CancelToken& cancel);

// The bodies of pelzan_connector_mcp_connect (the status JSON, or the user text) and of
// pelzan_connector_mcp_cancel.
std::expected<std::string, std::string> mcp_connect_command(
    const std::string& id, std::function<std::expected<void, std::string>(const std::string&)> open_url,
    const core::Clock& clock = *core::system_clock());
bool cancel_mcp_login(const std::string& id);

}  // namespace pelzan::connectors
