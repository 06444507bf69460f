#include "connectors/files.hpp"

#include <mutex>

#include "connectors/file_io.hpp"
#include "core/files.hpp"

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

// Saves over a file that was loaded as `loaded`: a damaged one is moved aside first.
template <class T, class Save>
std::expected<void, std::string> save_over(const fs::path& path, const detail::Loaded<T>& loaded, const T& value,
                                           const core::Clock& clock, Save save) {
  if (auto aside = detail::set_aside_if_damaged(path, loaded.damaged, loaded.error, clock); !aside) return aside;
  return save(path, value);
}

// The cache file's bytes before a change that writes it first and the connections second.
std::optional<std::string> bytes_before(const fs::path& path) {
  auto bytes = core::read_store_file(path);
  return bytes ? *bytes : std::nullopt;
}

// After the second write of such a change failed: the cache goes back to what it held (no file
// when there was none), so the failed command leaves both files as they were.
void put_back(const fs::path& path, const std::optional<std::string>& before) {
  if (before) {
    (void)detail::write_whole(path, *before, std::nullopt);
  } else {
    std::error_code ec;
    fs::remove(path, ec);
  }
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
  return detail::write_whole(path, write_connections_text(connections), std::nullopt, /*make_folder=*/true);
}

std::expected<void, std::string> save_connector_cache(const fs::path& path, const CacheMap& cache) {
  return detail::write_whole(path, write_cache_text(cache), std::nullopt, /*make_folder=*/true);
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
    const auto cache_before = cache.damaged ? std::nullopt : bytes_before(cache_path(dir));
    CacheMap new_cache = cache.value;
    new_cache.insert_or_assign(id, CacheEntry{record.connected_at, fetched.items});
    if (auto saved = save_over(cache_path(dir), cache, new_cache, clock, save_connector_cache); !saved) {
      return std::unexpected(saved.error());
    }
    ConnectionMap new_connections = connections.value;
    new_connections.insert_or_assign(id, std::move(record));
    if (auto saved = save_over(connections_path(dir), connections, new_connections, clock, save_connections_file);
        !saved) {
      if (!cache.damaged) put_back(cache_path(dir), cache_before);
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

std::expected<void, std::string> remove_connection_files(const fs::path& dir, const std::string& id) {
  const core::Clock& clock = *core::system_clock();
  {
    std::lock_guard files(files_mutex());
    // The cache first: when the connections cannot be written after it, it is put back, so a
    // failed disconnect leaves the connection listed with its items.
    auto connections = load_connections(connections_path(dir));
    auto cache = load_cache(cache_path(dir));
    const auto cache_before = cache.damaged ? std::nullopt : bytes_before(cache_path(dir));
    CacheMap trimmed = cache.value;
    const bool cache_written = trimmed.erase(id) > 0 || cache.damaged;
    if (cache_written) {
      if (auto saved = save_over(cache_path(dir), cache, trimmed, clock, save_connector_cache); !saved) return saved;
    }
    ConnectionMap updated = connections.value;
    updated.erase(id);
    if (auto saved = save_over(connections_path(dir), connections, updated, clock, save_connections_file); !saved) {
      if (cache_written && !cache.damaged) put_back(cache_path(dir), cache_before);
      return saved;
    }
  }
  invalidate_connector_context_cache();
  return {};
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
