#include "connectors/mcp_bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <mutex>
#include <unordered_set>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "connectors/secrets.hpp"
#include "connectors/service_http.hpp"
#include "connectors/status.hpp"
#include "core/json/nesting.hpp"
#include "mcp_client/oauth_records.hpp"
#include "mcp_client/transport.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {
namespace {

using nlohmann::json;

const std::shared_ptr<spdlog::logger>& mcp_log() {
  static const auto l = config::log_target("pelzan::commands::pelzan_connectors::mcp");
  return l;
}

constexpr std::array<std::string_view, 5> kTitleKeys{"title", "name", "displayName", "summary", "content"};
constexpr std::array<std::string_view, 4> kDetailKeys{"identifier", "key", "fullPath", "path_with_namespace"};
constexpr std::array<std::string_view, 8> kListingStems{"list",       "find",       "get_all",    "get_projects",
                                                        "get_teams",  "get_spaces", "get_boards", "get_workspaces"};

std::vector<std::string_view> preferred_tools(std::string_view id) {
  if (id == "jira" || id == "confluence") return {"getAccessibleAtlassianResources"};
  if (id == "todoist") return {"find-projects", "find-tasks"};
  if (id == "clickup") return {"get_workspace_hierarchy"};
  if (id == "linear") return {"list_teams", "list_projects", "list_my_issues", "list_issues"};
  if (id == "gitlab") return {"get_projects", "list_projects"};
  if (id == "monday") return {"list_workspaces", "get_boards"};
  return {};
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The trimmed text of the first of `keys` whose value is a string not blank after trimming.
std::optional<std::string> first_text(const json& object, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

void walk(const json& value, int depth, ItemKind kind, std::vector<Item>& out) {
  if (depth >= kMcpWalkDepthLimit || out.size() >= kMcpItemLimit) return;
  if (value.is_array()) {
    for (const auto& element : value) walk(element, depth + 1, kind, out);
    return;
  }
  if (!value.is_object() || value.empty()) return;
  // nlohmann::json keeps object members in ascending key order.
  if (auto title = first_text(value, kTitleKeys)) {
    // A title that compacts to nothing (white space and control characters) is no title.
    if (Item item = new_item(kind, *title); !item.title.empty())
      out.push_back(with_detail(std::move(item), first_text(value, kDetailKeys)));
    for (const auto& [key, member] : value.items()) {
      if (member.is_array()) walk(member, depth + 1, kind, out);
    }
  } else {
    for (const auto& [key, member] : value.items()) walk(member, depth + 1, kind, out);
  }
}

std::string_view strip_marker_chars(std::string_view s) {
  const auto is_marker = [](char c) { return c == ' ' || c == '*' || c == '`'; };
  while (!s.empty() && is_marker(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_marker(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> list_line_rest(std::string_view line) {
  for (auto [marker, skip] : std::array<std::pair<std::string_view, std::size_t>, 5>{
           {{"- ", 2}, {"* ", 2}, {"### ", 4}, {"## ", 3}, {"# ", 2}}}) {
    if (line.starts_with(marker)) return line.substr(skip);
  }
  const auto dot = line.find(". ");
  if (dot == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  return line.substr(dot + 2);
}

void read_lines(std::string_view body, ItemKind kind, std::vector<Item>& out) {
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto rest = list_line_rest(text::trim(line));
    if (!rest) continue;
    std::string_view title = strip_marker_chars(*rest);
    if (title.empty()) continue;
    if (title.starts_with('[')) {
      const auto close = title.find("](");
      if (close != std::string_view::npos) {
        title = title.substr(1, close - 1);
        if (title.empty()) continue;
      }
    }
    if (title.starts_with("http") || text::count_chars(title) > 120) continue;
    Item item = new_item(kind, title);
    if (item.title.empty()) continue;  // "[ ](…)": link text of white space only
    out.push_back(std::move(item));
    if (out.size() >= kMcpLineItemLimit) return;
  }
}

void dedup_by_lower_title(std::vector<Item>& items) {
  std::unordered_set<std::string> seen;
  std::vector<Item> kept;
  for (auto& item : items) {
    if (kept.size() >= kMcpItemLimit) break;
    if (!seen.insert(text::lower(item.title)).second) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

struct PendingLogin {
  std::uint64_t number = 0;
  core::CancelSource signal;
};

struct PendingLogins {
  std::mutex mutex;
  std::map<std::string, PendingLogin> entries;
  std::uint64_t next_number = 1;
};

PendingLogins& pending_mcp_logins() {
  static PendingLogins registry;
  return registry;
}

}  // namespace

std::expected<config::HttpClient, std::string> connector_http_client() { return connector_mcp_client(); }

std::string mcp_error_message(const mcp::McpError& error) {
  using K = mcp::McpErrorKind;
  switch (error.kind()) {
    case K::Network: return "无法连接到服务器";
    case K::AuthorizationRequired: return "登录已失效，请重新登录（HTTP 401）";
    case K::Forbidden: return "没有读取权限，请检查授权范围（HTTP 403）";
    case K::LoginNotCompleted:
      return "没有完成浏览器登录：" + compact_snippet(error.as<mcp::McpError::LoginNotCompleted>()->text, 80);
    case K::ClientNotConfigured: return "这个服务需要 Pelzan 先向厂商注册应用，当前版本未配置";
    case K::Http:
    case K::SessionExpired:
    case K::Rpc:
    case K::Protocol:
    case K::OAuth: break;
  }
  return compact_snippet("MCP 错误：" + error.text(), 200);
}

ItemKind classify_item_kind(std::string_view tool_name, ConnectorCategory category) {
  const std::string name = text::ascii_lower(tool_name);
  if (contains(name, "issue") || contains(name, "task") || contains(name, "ticket")) return ItemKind::Issue;
  if (contains(name, "team")) return ItemKind::Team;
  if (contains(name, "page") || contains(name, "doc") || contains(name, "space") || contains(name, "note")) {
    return ItemKind::Page;
  }
  switch (category) {
    case ConnectorCategory::Chat: return ItemKind::Team;
    case ConnectorCategory::Tasks: return ItemKind::Issue;
    case ConnectorCategory::Dev: return ItemKind::Repo;
    case ConnectorCategory::Mail:
    case ConnectorCategory::Calendar:
    case ConnectorCategory::Drive:
    case ConnectorCategory::Knowledge:
    case ConnectorCategory::Crm: break;
  }
  return ItemKind::Page;
}

mcp::LoginOpener browser_login_opener(std::function<std::expected<void, std::string>(const std::string&)> open) {
  return [open = std::move(open)](const std::string& url) -> std::expected<void, std::string> {
    if (!open) return std::unexpected(std::string("the opener is not available"));
    return open(url);
  };
}

std::expected<void, std::string> refuse_browser_login(const std::string&) {
  return std::unexpected(std::string("需要重新登录"));
}

std::optional<mcp::McpCredential> SecretsCredentialStore::load(std::string_view key) {
  const SecretMap secrets = load_connector_secrets();
  auto entry = secrets.find(std::string(key));
  if (entry == secrets.end()) return std::nullopt;
  auto member = entry->second.find("credential");
  if (member == entry->second.end()) return std::nullopt;
  auto credential = mcp::read_record_json<mcp::McpCredential>(member->second);
  if (!credential) return std::nullopt;
  return std::move(*credential);
}

std::expected<void, std::string> SecretsCredentialStore::save(std::string_view key,
                                                              const mcp::McpCredential& credential) {
  std::string text_value;
  try {
    text_value = mcp::write_record_json(credential);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return set_connector_secret(std::string(key), TextMap{{"credential", std::move(text_value)}});
}

void SecretsCredentialStore::remove(std::string_view key) { delete_connector_secret(std::string(key)); }

SecretsCredentialStore& secrets_credential_store() {
  static SecretsCredentialStore store;
  return store;
}

bool tool_is_callable(const mcp::Tool& tool) {
  if (!mcp::tool_read_only_hint(tool)) return false;
  if (!tool.input_schema.is_object()) return true;
  auto required = tool.input_schema.find("required");
  return required == tool.input_schema.end() || !required->is_array() || required->empty();
}

std::vector<mcp::Tool> pick_listing_tool(std::string_view connector_id, const std::vector<mcp::Tool>& tools) {
  std::vector<const mcp::Tool*> callable;
  for (const auto& tool : tools) {
    if (tool_is_callable(tool)) callable.push_back(&tool);
  }
  std::vector<const mcp::Tool*> chosen;
  const auto already = [&](const std::string& name) {
    return std::any_of(chosen.begin(), chosen.end(), [&](const mcp::Tool* t) { return t->name == name; });
  };
  for (auto preferred : preferred_tools(connector_id)) {
    for (const auto* tool : callable) {
      if (tool->name == preferred) {
        chosen.push_back(tool);
        break;
      }
    }
  }
  for (const auto* tool : callable) {
    std::string name = text::ascii_lower(tool->name);
    std::replace(name.begin(), name.end(), '-', '_');
    const bool qualifies = std::any_of(kListingStems.begin(), kListingStems.end(), [&](std::string_view stem) {
      return name.starts_with(stem) || contains(name, "_" + std::string(stem));
    });
    if (qualifies && !already(tool->name)) chosen.push_back(tool);
  }
  std::vector<mcp::Tool> out;
  for (std::size_t i = 0; i < chosen.size() && i < 2; ++i) out.push_back(*chosen[i]);
  return out;
}

std::vector<Item> items_from_tool_result(const mcp::CallToolResult& result, ItemKind kind) {
  std::vector<Item> items;
  if (result.structured_content) walk(*result.structured_content, 0, kind, items);
  if (items.empty()) {
    for (const auto& element : result.content) {
      if (!element.is_object()) continue;
      auto it = element.find("text");
      if (it == element.end() || !it->is_string()) continue;
      const auto& body = it->get_ref<const std::string&>();
      json parsed = pelzan::json::parse_outside_or_discarded(body);
      if (!parsed.is_discarded()) {
        walk(parsed, 0, kind, items);
      } else {
        read_lines(body, kind, items);
      }
    }
  }
  dedup_by_lower_title(items);
  return items;
}

std::expected<McpListing, std::string> fetch_mcp_listing(mcp::McpConnection& connection, const config::HttpClient& http,
                                                         mcp::McpCredentialStore& store,
                                                         const ConnectorDescriptor& descriptor,
                                                         const core::Clock& clock) {
  const std::string id(descriptor.id);
  auto tools = mcp::mcp_list_tools(connection, http, store, clock);
  if (!tools) return std::unexpected(mcp_error_message(tools.error()));
  McpListing listing;
  for (const auto& tool : pick_listing_tool(id, *tools)) {
    auto outcome = mcp::mcp_call_with_timeout(connection, http, store, tool.name, json::object(), clock,
                                              clock.now() + kMcpToolTimeout);
    if (std::holds_alternative<mcp::TimedOut>(outcome)) {
      mcp_log()->warn("[connectors] {} tool {} timed out", id, tool.name);
    } else if (const auto* error = std::get_if<mcp::McpError>(&outcome)) {
      mcp_log()->warn("[connectors] {} tool {} failed: {}", id, tool.name, mcp_error_message(*error));
    } else {
      const auto& result = std::get<mcp::CallToolResult>(outcome);
      if (result.is_error) {
        mcp_log()->warn("[connectors] {} tool {} returned an error result", id, tool.name);
        continue;
      }
      auto items = items_from_tool_result(result, classify_item_kind(tool.name, descriptor.category));
      listing.fetched.items.insert(listing.fetched.items.end(), std::make_move_iterator(items.begin()),
                                   std::make_move_iterator(items.end()));
      listing.tools_read.push_back(tool.name);
    }
  }
  mcp::close_session(connection.session);
  dedup_by_lower_title(listing.fetched.items);
  mcp_log()->info("[connectors] {} via MCP: {} tools offered, {} read, {} items", id, tools->size(),
                  listing.tools_read.size(), listing.fetched.items.size());
  listing.fetched.account = compact_snippet(connection.initialize_result.server_name, 60);
  return listing;
}

mcp::OAuthClientPreset oauth_client_preset(std::string_view id) {
  mcp::OAuthClientPreset preset;
  if (id == "slack") preset.scope = "search:read.public channels:read users:read";
  else if (id == "clickup") preset.scope = "read";
  else if (id == "todoist") preset.scope = "data:read";
  else if (id == "linear") preset.scope = "read";
  else if (id == "github") preset.scope = "read:user read:org";
  return preset;
}

TextMap build_mcp_connection_config(const std::string& server_url, const std::vector<std::string>& tools_read) {
  std::string joined;
  for (const auto& name : tools_read) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return TextMap{{"route", "mcp"}, {"serverUrl", server_url}, {"mcpTools", std::move(joined)}};
}

std::expected<McpListing, std::variant<std::string, McpCancelled>> mcp_connect_and_fetch(
    const McpConnectRequest& request, const config::HttpClient& http, mcp::McpCredentialStore& store,
    const ConnectorDescriptor& descriptor, const core::Clock& clock, const core::CancelToken& cancel) {
  using Failure = std::variant<std::string, McpCancelled>;
  if (cancel.cancelled()) return std::unexpected(Failure{McpCancelled{}});
  auto connection = mcp::mcp_connect(request.server_url, request.credential_key, http, store, request.options, clock,
                                     cancel);
  if (cancel.cancelled()) return std::unexpected(Failure{McpCancelled{}});
  if (!connection) return std::unexpected(Failure{mcp_error_message(connection.error())});
  auto listing = fetch_mcp_listing(**connection, http, store, descriptor, clock);
  if (cancel.cancelled()) return std::unexpected(Failure{McpCancelled{}});
  if (!listing) return std::unexpected(Failure{std::move(listing.error())});
  return std::move(*listing);
}

bool cancel_mcp_login(const std::string& id) {
  auto& registry = pending_mcp_logins();
  std::optional<core::CancelSource> signal;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(id);
    if (it == registry.entries.end()) return false;
    signal = it->second.signal;
    registry.entries.erase(it);
  }
  signal->cancel();
  return true;
}

std::expected<std::string, std::string> mcp_connect_command(
    const std::string& id, std::function<std::expected<void, std::string>(const std::string&)> open_url,
    const core::Clock& clock) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto* descriptor = find_connector_descriptor(id);
  if (descriptor == nullptr) return std::unexpected(std::string("未知的连接"));
  const auto status = mcp_connector_status(id);
  if (!status) return std::unexpected(std::string("这个连接没有官方 MCP 服务"));
  if (!status->connectable) return std::unexpected(std::string("这个服务需要 Pelzan 先向厂商注册应用，当前版本未配置"));

  auto& registry = pending_mcp_logins();
  core::CancelSource signal;
  std::uint64_t number = 0;
  std::optional<core::CancelSource> older;
  {
    std::lock_guard lock(registry.mutex);
    number = registry.next_number++;
    if (auto it = registry.entries.find(id); it != registry.entries.end()) older = it->second.signal;
    registry.entries[id] = PendingLogin{number, signal};
  }
  if (older) older->cancel();

  std::expected<McpListing, std::variant<std::string, McpCancelled>> outcome =
      std::unexpected(std::variant<std::string, McpCancelled>{std::string()});
  if (auto http = connector_http_client(); !http) {
    outcome = std::unexpected(std::variant<std::string, McpCancelled>{http.error()});
  } else {
    McpConnectRequest request;
    request.server_url = status->url;
    request.credential_key = mcp_secret_key(id);
    request.options.preset = oauth_client_preset(id);
    request.options.opener = browser_login_opener(std::move(open_url));
    request.options.allow_login = true;
    request.options.login_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMcpLoginWait);
    outcome = mcp_connect_and_fetch(request, *http, secrets_credential_store(), *descriptor, clock, signal.token());
  }
  {
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.entries.find(id); it != registry.entries.end() && it->second.number == number) {
      registry.entries.erase(it);
    }
  }
  if (!outcome) {
    if (std::holds_alternative<McpCancelled>(outcome.error())) return std::unexpected(std::string("已取消登录"));
    return std::unexpected(std::get<std::string>(std::move(outcome.error())));
  }
  const TextMap config = build_mcp_connection_config(status->url, outcome->tools_read);
  auto stored = store_connection_items(*dir, id, std::nullopt, config, outcome->fetched, clock);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Only now that the new connection is on file do the secrets of an earlier token connection go.
  delete_connector_secret(id);
  const ConnectionMap connections = load_connections_file(connections_path(*dir));
  auto it = connections.find(id);
  try {
    return connector_status_to_json(build_connector_status(*descriptor, it == connections.end() ? nullptr : &it->second));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace pelzan::connectors
