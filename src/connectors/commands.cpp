#include "connectors/commands.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "connectors/caldav.hpp"
#include "connectors/context_block.hpp"
#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "connectors/mcp_bridge.hpp"
#include "connectors/native.hpp"
#include "connectors/obsidian.hpp"
#include "connectors/rest_readers.hpp"
#include "connectors/secrets.hpp"
#include "connectors/status.hpp"
#include "mcp_client/catalog.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& command_log() {
  static const auto l = config::log_target("pelzan::commands::pelzan_connectors");
  return l;
}

struct InFlight {
  std::mutex mutex;
  std::set<std::string> ids;
};
InFlight& in_flight() {
  static InFlight set;
  return set;
}

void finish_refresh(const std::string& id) {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  set.ids.erase(id);
}

// Runs `job` as blocking work (on this thread when it is a blocking worker already); a job that
// throws gives the worker's failure text.
std::expected<FetchedContext, std::string> on_blocking_worker(core::Runtime& runtime,
                                                              std::function<std::expected<FetchedContext, std::string>()> job) {
  try {
    return runtime.run_blocking(std::move(job));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the blocking worker failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("the blocking worker failed"));
  }
}

bool declares_secret(const ConnectorDescriptor& descriptor) {
  return std::any_of(descriptor.fields.begin(), descriptor.fields.end(),
                     [](const ConnectorField& f) { return f.kind == ConnectorFieldKind::Secret; });
}

std::expected<FetchedContext, std::string> fetch_by_mcp(const ConnectorDescriptor& descriptor, const std::string& id) {
  const auto* entry = mcp::find_connector(id);
  if (entry == nullptr || entry->access.kind != mcp::ConnectorAccessKind::HostedMcp) {
    return std::unexpected(std::string("这个连接没有官方 MCP 服务"));
  }
  auto http = connector_http_client();
  if (!http) return std::unexpected(http.error());
  mcp::ConnectOptions options;
  options.preset = oauth_client_preset(id);
  options.opener = refuse_browser_login;
  // A refresh never signs in: where a login would be needed it ends with the refusing
  // opener's OAuth error.
  options.allow_login = false;
  options.login_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMcpLoginWait);
  const core::Clock& clock = *core::system_clock();
  auto connection = mcp::mcp_connect(mcp::hosted_endpoint(*entry), mcp_secret_key(id), *http,
                                     secrets_credential_store(), options, clock);
  if (!connection) {
    if (connection.error().kind() == mcp::McpErrorKind::AuthorizationRequired) {
      auto refused = refuse_browser_login("");
      return std::unexpected(mcp_error_message(mcp::McpError::OAuth{refused.error()}));
    }
    return std::unexpected(mcp_error_message(connection.error()));
  }
  auto listing = fetch_mcp_listing(**connection, *http, secrets_credential_store(), descriptor, clock);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->fetched);
}

std::expected<std::string, std::string> status_json(const fs::path& dir, const ConnectorDescriptor& descriptor,
                                                    const std::string& id) {
  const ConnectionMap connections = load_connections_file(connections_path(dir));
  auto it = connections.find(id);
  try {
    return connector_status_to_json(build_connector_status(descriptor, it == connections.end() ? nullptr : &it->second));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string list_json(const fs::path& dir) {
  return connector_list_to_json(build_connector_list(load_connections_file(connections_path(dir))));
}

}  // namespace

std::expected<FetchedContext, std::string> fetch_provider_context(const std::string& id, const TextMap& config,
                                                                  const TextMap& secrets, core::Runtime& runtime,
                                                                  const ServiceBases& bases) {
  const auto need = [](const TextMap& values, std::string_view key) { return required_value(values, key); };
  if (id == "jira") {
    auto site = need(config, "siteUrl");
    if (!site) return std::unexpected(site.error());
    auto email = need(config, "email");
    if (!email) return std::unexpected(email.error());
    auto token = need(secrets, "token");
    if (!token) return std::unexpected(token.error());
    return fetch_jira(*site, *email, *token);
  }
  if (id == "caldav" || id == "appleCalendar") {
    auto server = need(config, "serverUrl");
    if (!server) return std::unexpected(server.error());
    auto user = need(config, "username");
    if (!user) return std::unexpected(user.error());
    auto password = need(secrets, "password");
    if (!password) return std::unexpected(password.error());
    return fetch_caldav(*server, *user, *password);
  }
  if (id == "gitee" || id == "github" || id == "linear" || id == "notion" || id == "gitlab") {
    std::optional<std::string> base;
    if (id == "gitlab") {
      if (auto it = config.find("baseUrl"); it != config.end() && !text::is_blank(it->second)) {
        base = std::string(text::trim(it->second));
      }
    }
    auto token = need(secrets, "token");
    if (!token) return std::unexpected(token.error());
    if (id == "gitee") return fetch_gitee(*token, bases);
    if (id == "github") return fetch_github(*token, bases);
    if (id == "linear") return fetch_linear(*token, bases);
    if (id == "notion") return fetch_notion(*token, bases);
    return fetch_gitlab(base, *token, bases);
  }
  if (id == "obsidian") {
    auto vault = need(config, "vaultPath");
    if (!vault) return std::unexpected(vault.error());
    return fetch_obsidian(runtime, *vault);
  }
  return std::unexpected(std::string("这个连接还不能使用"));
}

std::expected<std::string, std::string> refresh_connector(const fs::path& dir, const std::string& id,
                                                          core::Runtime& runtime) {
  const auto* descriptor = find_connector_descriptor(id);
  if (descriptor == nullptr) return std::unexpected(std::string("未知的连接"));
  const ConnectionMap connections = load_connections_file(connections_path(dir));
  auto found = connections.find(id);
  if (found == connections.end()) return std::unexpected(std::string("还没有连接"));
  const Connection connection = found->second;

  std::expected<FetchedContext, std::string> fetched = std::unexpected(std::string());
  const std::string_view route = connection_route(connection.config);
  if (route == "native") {
    const TextMap config = connection.config;
    fetched = on_blocking_worker(runtime, [config] { return fetch_native_sources(config); });
  } else if (route == "mcp") {
    fetched = fetch_by_mcp(*descriptor, id);
  } else {
    TextMap secrets;
    if (declares_secret(*descriptor)) {
      const SecretMap all = load_connector_secrets();
      auto entry = all.find(id);
      if (entry == all.end()) {
        const std::string message = "钥匙串里没有找到凭据，请断开后重新连接";
        record_connection_error(dir, id, connection.connected_at, message);
        return std::unexpected(message);
      }
      secrets = entry->second;
    }
    fetched = fetch_provider_context(id, connection.config, secrets, runtime);
  }
  if (!fetched) {
    command_log()->warn("[connectors] {} refresh failed: {}", id, fetched.error());
    record_connection_error(dir, id, connection.connected_at, fetched.error());
    return std::unexpected(std::move(fetched.error()));
  }
  auto stored = store_connection_items(dir, id, connection.connected_at, std::nullopt, *fetched);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string("连接已断开"));
  return status_json(dir, *descriptor, id);
}

CachedContext connector_context_from_cache(const fs::path& dir, std::string_view text_value, core::WallTime now) {
  const auto snapshot = connector_context_snapshot(dir);
  CachedContext out;
  std::vector<ContextSource> sources;
  for (const auto& descriptor : connector_descriptors()) {
    const std::string id(descriptor.id);
    auto connection = snapshot->connections.find(id);
    if (connection == snapshot->connections.end()) continue;
    const Connection& c = connection->second;
    const auto synced = c.last_sync_at ? parse_rfc3339(*c.last_sync_at) : std::nullopt;
    if (!synced || std::chrono::duration_cast<std::chrono::seconds>(now - *synced).count() > kStaleAfterSeconds) {
      out.stale.push_back(id);
    }
    auto entry = snapshot->cache.find(id);
    if (entry == snapshot->cache.end() || entry->second.connected_at != c.connected_at) continue;
    ContextSource source{std::string(descriptor.name), entry->second.items, {}};
    if (id == "obsidian") {
      if (auto vault = c.config.find("vaultPath"); vault != c.config.end()) {
        source.detail_reader = [path = vault->second](const Item& item) { return read_obsidian_note_excerpt(path, item); };
      }
    }
    sources.push_back(std::move(source));
  }
  // `sources` borrow the snapshot's items, which it keeps alive until the block is built.
  out.block = build_connector_context(text_value, sources, now);
  return out;
}

std::optional<std::string> connector_context_for_dictation(std::string_view text_value) {
  auto dir = config::app_data_dir();
  if (!dir) return std::nullopt;
  auto context = connector_context_from_cache(*dir, text_value, std::chrono::system_clock::now());
  for (const auto& id : context.stale) {
    {
      auto& set = in_flight();
      std::lock_guard lock(set.mutex);
      if (!set.ids.insert(id).second) continue;
    }
    core::Runtime& runtime = core::Runtime::global();
    runtime.spawn_blocking([dir = *dir, id, &runtime] {
      // The id leaves the set however the refresh ends.
      struct Done {
        std::string id;
        ~Done() { finish_refresh(id); }
      } done{id};
      try {
        (void)refresh_connector(dir, id, runtime);
      } catch (const std::exception& e) {
        command_log()->warn("[connectors] {} refresh failed: {}", id, e.what());
      }
    });
  }
  return std::move(context.block);
}

std::vector<std::string> refreshing_connections() {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  return {set.ids.begin(), set.ids.end()};
}

std::expected<std::pair<TextMap, TextMap>, std::string> validate_connection_form(const ConnectorDescriptor& descriptor,
                                                                                 const TextMap& config,
                                                                                 const TextMap& secrets) {
  TextMap valid_config;
  TextMap valid_secrets;
  for (const auto& field : descriptor.fields) {
    const bool secret = field.kind == ConnectorFieldKind::Secret;
    const TextMap& from = secret ? secrets : config;
    std::string value;
    if (auto it = from.find(std::string(field.key)); it != from.end()) value = std::string(text::trim(it->second));
    if (value.empty()) value = std::string(field.default_value);
    if (value.empty()) {
      if (field.required) return std::unexpected("请填写 " + std::string(field.key));
      continue;
    }
    (secret ? valid_secrets : valid_config)[std::string(field.key)] = std::move(value);
  }
  if (descriptor.id == "obsidian") {
    if (auto it = valid_config.find("vaultPath"); it != valid_config.end()) {
      char* resolved = ::realpath(it->second.c_str(), nullptr);
      if (resolved == nullptr) return std::unexpected(std::string("找不到这个文件夹"));
      std::string canonical(resolved);
      std::free(resolved);
      if (!text::is_valid_utf8(canonical)) canonical = text::from_u32(text::to_u32(canonical));
      it->second = std::move(canonical);
    }
  }
  return std::pair{std::move(valid_config), std::move(valid_secrets)};
}

std::expected<std::string, std::string> connectors_list_command() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return list_json(*dir);
}

std::expected<std::string, std::string> connector_connect_command(const std::string& id, const TextMap& config,
                                                                  const TextMap& secrets, core::Runtime& runtime) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto* descriptor = find_connector_descriptor(id);
  if (descriptor == nullptr) return std::unexpected(std::string("未知的连接"));
  if (!descriptor->implemented) return std::unexpected(std::string("这个连接还不能使用"));
  auto form = validate_connection_form(*descriptor, config, secrets);
  if (!form) return std::unexpected(std::move(form.error()));
  const auto& [valid_config, valid_secrets] = *form;
  auto fetched = fetch_provider_context(id, valid_config, valid_secrets, runtime);
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  // The two secret entries as they were, put back should the store fail.
  const SecretMap before = load_connector_secrets();
  const auto earlier = [&](const std::string& key) -> std::optional<TextMap> {
    auto it = before.find(key);
    if (it == before.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<TextMap> earlier_token = earlier(id);
  const std::optional<TextMap> earlier_mcp = earlier(mcp_secret_key(id));
  if (!valid_secrets.empty()) {
    if (auto saved = set_connector_secret(id, valid_secrets); !saved) return std::unexpected(std::move(saved.error()));
  }
  delete_connector_secret(mcp_secret_key(id));
  command_log()->info("[connectors] {} connected ({} items)", id, fetched->items.size());
  auto stored = store_connection_items(*dir, id, std::nullopt, valid_config, *fetched);
  if (!stored) {
    const auto restore = [](const std::string& key, const std::optional<TextMap>& value) {
      if (value) (void)set_connector_secret(key, *value);
      else delete_connector_secret(key);
    };
    restore(id, earlier_token);
    restore(mcp_secret_key(id), earlier_mcp);
    return std::unexpected(std::move(stored.error()));
  }
  return status_json(*dir, *descriptor, id);
}

std::expected<std::string, std::string> connector_disconnect_command(const std::string& id) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto removed = remove_connection_files(*dir, id); !removed) return std::unexpected(std::move(removed.error()));
  delete_connector_secret(id);
  delete_connector_secret(mcp_secret_key(id));
  invalidate_connector_context_cache();
  command_log()->info("[connectors] {} disconnected", id);
  return list_json(*dir);
}

std::expected<std::string, std::string> connector_refresh_command(const std::string& id, core::Runtime& runtime) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return refresh_connector(*dir, id, runtime);
}

std::expected<std::string, std::string> connectors_preview_command(const std::string& text_value) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto context = connector_context_from_cache(*dir, text_value, std::chrono::system_clock::now());
  if (!context.block) return std::string("null");
  return nlohmann::json(*context.block).dump();
}

}  // namespace pelzan::connectors
