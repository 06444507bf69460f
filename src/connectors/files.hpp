// The three connector files in the application data directory and the operations on them:
//
//   "pelzan-connectors.json"         every connection (ConnectionsFile)
//   "pelzan-connector-cache.json"    connection id → CacheEntry (the items last fetched)
//   "pelzan-connector-secrets.json"  secret key → named text values (secrets.hpp)
//
// Every file is written whole through a temporary file and a rename. A file that does not
// read is treated as empty; before the next save over it, it is moved aside
// ("NAME.damaged-YYYYMMDD-HHMMSS") so that nothing stored is lost.
//
// Locks: one process-wide lock over the connections and cache files (held for every
// read-modify-write of them), and the connector context cache slot with a lock of its own.
// The slot's lock is always taken before the files lock, never the reverse; updates release
// the files lock before they empty the slot.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/records.hpp"
#include "core/clock.hpp"

namespace pelzan::connectors {

inline constexpr std::string_view kConnectionsFileName = "pelzan-connectors.json";
inline constexpr std::string_view kCacheFileName = "pelzan-connector-cache.json";
inline constexpr std::string_view kSecretsFileName = "pelzan-connector-secrets.json";

std::filesystem::path connections_path(const std::filesystem::path& dir);
std::filesystem::path cache_path(const std::filesystem::path& dir);

// Never fail: a missing, unreadable or unparsable file gives an empty map.
ConnectionMap load_connections_file(const std::filesystem::path& path);
CacheMap load_connector_cache(const std::filesystem::path& path);

// Create the parent directories when missing (a failure there is ignored) and write the
// file whole; the error is the system's text ("No space left on device (os error 28)").
std::expected<void, std::string> save_connections_file(const std::filesystem::path& path,
                                                       const ConnectionMap& connections);
std::expected<void, std::string> save_connector_cache(const std::filesystem::path& path, const CacheMap& cache);

// After a successful fetch: writes the connection anew (connectedAt the expected one, or now
// when none is expected; config the given one, else the stored one; account, lastSyncAt now,
// lastError null, itemCount) and its cache entry, cache file first. With an expected
// connectedAt that no longer matches the stored connection nothing is written: false.
std::expected<bool, std::string> store_connection_items(const std::filesystem::path& dir, const std::string& id,
                                                        const std::optional<std::string>& expected_connected_at,
                                                        const std::optional<TextMap>& config,
                                                        const FetchedContext& fetched,
                                                        const core::Clock& clock = *core::system_clock());

// After a failed fetch of the incarnation `expected_connected_at`: sets its lastError; a text
// holding "401", "403" or "钥匙串" also drops its cache entry. Write errors are ignored.
void record_connection_error(const std::filesystem::path& dir, const std::string& id,
                             const std::string& expected_connected_at, const std::string& message);

// The connector context cache slot: the two files as last loaded for `dir`.
struct ContextSnapshot {
  std::filesystem::path dir;
  ConnectionMap connections;
  CacheMap cache;
};
// The slot's snapshot for `dir`, loading both files (under the files lock) when the slot is
// empty or holds another directory.
std::shared_ptr<const ContextSnapshot> connector_context_snapshot(const std::filesystem::path& dir);
void invalidate_connector_context_cache();

}  // namespace pelzan::connectors
