// The provider dispatch of the program's own readers, the refresh of a connection by its
// route, the connector context of a dictation (from the in-memory snapshot of the connector
// files, with background refreshes of stale connections), and the bodies of the connector
// commands of the settings page.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/catalog.hpp"
#include "connectors/records.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace pelzan::connectors {

inline constexpr std::int64_t kStaleAfterSeconds = 1'799;  // stale when older than this

// The reader of a token, password or folder connection, its values looked up in order
// ("缺少 {key}" before any file or network access); "这个连接还不能使用" for other ids.
std::expected<FetchedContext, std::string> fetch_provider_context(const std::string& id, const TextMap& config,
                                                                  const TextMap& secrets, core::Runtime& runtime,
                                                                  const ServiceBases& bases = default_service_bases());

// Fetches by the connection's route and stores the items (or records the failure); the new
// status as JSON.
std::expected<std::string, std::string> refresh_connector(const std::filesystem::path& dir, const std::string& id,
                                                          core::Runtime& runtime);

struct CachedContext {
  std::optional<std::string> block;
  std::vector<std::string> stale;
};
CachedContext connector_context_from_cache(const std::filesystem::path& dir, std::string_view text,
                                           core::WallTime now);
// The block for a dictation; stale connections are refreshed in the background (one task per
// id at a time), the dictation never waits for them.
std::optional<std::string> connector_context_for_dictation(std::string_view text);
// Ids with a background refresh running (for tests).
std::vector<std::string> refreshing_connections();

std::expected<std::pair<TextMap, TextMap>, std::string> validate_connection_form(const ConnectorDescriptor& descriptor,
                                                                                 const TextMap& config,
                                                                                 const TextMap& secrets);

std::expected<std::string, std::string> connectors_list_command();
std::expected<std::string, std::string> connector_connect_command(const std::string& id, const TextMap& config,
                                                                  const TextMap& secrets, core::Runtime& runtime);
std::expected<std::string, std::string> connector_disconnect_command(const std::string& id);
std::expected<std::string, std::string> connector_refresh_command(const std::string& id, core::Runtime& runtime);
// JSON text of the block, or "null".
std::expected<std::string, std::string> connectors_preview_command(const std::string& text);

}  // namespace pelzan::connectors
