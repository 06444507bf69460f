#include "connectors/files.hpp"

#include <mutex>

#include "connectors/file_io.hpp"

namespace pelzan::connectors {

namespace {

namespace fs = std::filesystem;

std::mutex& files_mutex() {
  static std::mutex m;
  return m;
}

struct ContextSlot {
  std::mutex mutex;
  std::shared_ptr<const ContextSnapshot> snapshot;
};
ContextSlot& context_slot() {
  static ContextSlot slot;
  return slot;
}

detail::Loaded<ConnectionMap> load_connections(const fs::path& path) {
  return detail::load_file<ConnectionMap>(path, read_connections_text);
}
detail::Loaded<CacheMap> load_cache(const fs::path& path) { return detail::load_file<CacheMap>(path, read_cache_text); }

void create_parent(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
}

// Saves over a file that was loaded as `loaded`: a damaged one is moved aside first.
template <class T, class Save>
std::expected<void, std::string> save_over(const fs::path& path, const detail::Loaded<T>& loaded, const T& value,
                                           const core::Clock& clock, Save save) {
  if (auto aside = detail::set_aside_if_damaged(path, loaded.damaged, loaded.error, clock); !aside) return aside;
  return save(path, value);
}

bool names_lost_access(const std::string& message) {
  return message.find("401") != std::string::npos || message.find("403") != std::string::npos ||
         message.find("钥匙串") != std::string::npos;
}

}  // namespace

fs::path connections_path(const fs::path& dir) { return dir / kConnectionsFileName; }
fs::path cache_path(const fs::path& dir) { return dir / kCacheFileName; }

ConnectionMap load_connections_file(const fs::path& path) { return load_connections(path).value; }
CacheMap load_connector_cache(const fs::path& path) { return load_cache(path).value; }

std::expected<void, std::string> save_connections_file(const fs::path& path, const ConnectionMap& connections) {
  create_parent(path);
  return detail::write_whole(path, write_connections_text(connections), std::nullopt);
}

std::expected<void, std::string> save_connector_cache(const fs::path& path, const CacheMap& cache) {
  create_parent(path);
  return detail::write_whole(path, write_cache_text(cache), std::nullopt);
}

std::expected<bool, std::string> store_connection_items(const fs::path& dir, const std::string& id,
                                                        const std::optional<std::string>& expected_connected_at,
                                                        const std::optional<TextMap>& config,
                                                        const FetchedContext& fetched, const core::Clock& clock) {
  {
    std::lock_guard files(files_mutex());
    auto connections = load_connections(connections_path(dir));
    const std::string now = format_rfc3339_utc(clock.wall_now());
    const auto existing = connections.value.find(id);
    if (expected_connected_at &&
        (existing == connections.value.end() || existing->second.connected_at != *expected_connected_at)) {
      return false;
    }
    Connection record;
    record.connected_at = expected_connected_at.value_or(now);
    if (config) {
      record.config = *config;
    } else if (existing != connections.value.end()) {
      record.config = existing->second.config;
    }
    record.account = fetched.account;
    record.last_sync_at = now;
    record.last_error.reset();
    record.item_count = fetched.items.size();

    auto cache = load_cache(cache_path(dir));
    CacheMap new_cache = cache.value;
    new_cache.insert_or_assign(id, CacheEntry{record.connected_at, fetched.items});
    if (auto saved = save_over(cache_path(dir), cache, new_cache, clock, save_connector_cache); !saved) {
      return std::unexpected(saved.error());
    }
    ConnectionMap new_connections = connections.value;
    new_connections.insert_or_assign(id, std::move(record));
    if (auto saved = save_over(connections_path(dir), connections, new_connections, clock, save_connections_file);
        !saved) {
      return std::unexpected(saved.error());
    }
  }
  invalidate_connector_context_cache();
  return true;
}

void record_connection_error(const fs::path& dir, const std::string& id, const std::string& expected_connected_at,
                             const std::string& message) {
  const core::Clock& clock = *core::system_clock();
  {
    std::lock_guard files(files_mutex());
    auto connections = load_connections(connections_path(dir));
    auto it = connections.value.find(id);
    if (it == connections.value.end() || it->second.connected_at != expected_connected_at) return;
    ConnectionMap updated = connections.value;
    updated[id].last_error = message;
    (void)save_over(connections_path(dir), connections, updated, clock, save_connections_file);
    if (names_lost_access(message)) {
      auto cache = load_cache(cache_path(dir));
      CacheMap trimmed = cache.value;
      if (trimmed.erase(id) > 0) (void)save_over(cache_path(dir), cache, trimmed, clock, save_connector_cache);
    }
  }
  invalidate_connector_context_cache();
}

std::shared_ptr<const ContextSnapshot> connector_context_snapshot(const fs::path& dir) {
  ContextSlot& slot = context_slot();
  std::lock_guard slot_lock(slot.mutex);
  if (slot.snapshot && slot.snapshot->dir == dir) return slot.snapshot;
  auto snapshot = std::make_shared<ContextSnapshot>();
  snapshot->dir = dir;
  {
    std::lock_guard files(files_mutex());
    snapshot->connections = load_connections_file(connections_path(dir));
    snapshot->cache = load_connector_cache(cache_path(dir));
  }
  slot.snapshot = snapshot;
  return snapshot;
}

void invalidate_connector_context_cache() {
  ContextSlot& slot = context_slot();
  std::lock_guard slot_lock(slot.mutex);
  slot.snapshot.reset();
}

}  // namespace pelzan::connectors
