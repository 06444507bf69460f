#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/staged.hpp"
#include "core/json/codec.hpp"
#include "core/store_file.hpp"
#include "framework/app.hpp"
#include "memory/log.hpp"
#include "memory/memory.hpp"
#include "memory/records.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Refuses a key given twice in any object of the text (the record reader refuses it only for
// keys it knows).
std::optional<std::string> repeated_key(const json::Node& n) {
  if (n.is_object()) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : n.members) {
      if (!seen.insert(k).second) return "duplicate field `" + k + "`";
      if (auto e = repeated_key(v)) return e;
    }
  } else if (n.is_array()) {
    for (const auto& v : n.items)
      if (auto e = repeated_key(v)) return e;
  }
  return std::nullopt;
}

// Records are JSON objects here (the toolkit would also take the array form).
std::optional<std::string> not_an_object(const json::Node& n, std::string_view what) {
  if (!n.is_object()) return "invalid type: " + json::describe_found(n) + ", expected " + std::string(what);
  return std::nullopt;
}

std::optional<std::string> item_shape(const json::Node& item) {
  if (auto e = not_an_object(item, "struct MemoryItem")) return e;
  if (const auto* contexts = item.find("nameContexts"); contexts && contexts->is_array())
    for (const auto& c : contexts->items)
      if (auto e = not_an_object(c, "struct NameContext")) return e;
  return std::nullopt;
}

template <class T>
std::optional<std::string> shape(const json::Node& n) {
  if constexpr (std::is_same_v<T, MemoryItem>) {
    return item_shape(n);
  } else {
    if (auto e = not_an_object(n, "struct MemoryStore")) return e;
    if (const auto* items = n.find("items"); items && items->is_array())
      for (const auto& i : items->items)
        if (auto e = item_shape(i)) return e;
    return std::nullopt;
  }
}

template <class T>
std::expected<T, std::string> parse_strict(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto node = json::parse_text(text);
  if (!node) return std::unexpected(node.error().text());
  if (auto e = repeated_key(*node)) return std::unexpected(*e);
  if (auto e = shape<T>(*node)) return std::unexpected(*e);
  auto value = json::read<T>(*node);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

struct Cache {
  std::mutex mutex;
  std::optional<MemoryStore> store;
};

Cache& cache() {
  static Cache c;
  return c;
}

thread_local bool g_lock_held = false;

// pelzan-memory.json under the shared rule for store files: a file that does not load is kept
// aside before the empty store is answered, an unreadable one is never written over in this run.
core::StoreFile& memory_store_file() {
  static core::StoreFile file("[Memory]", [] { return memory_log(); });
  return file;
}

MemoryStore load_from_disk() {
  auto path = memory_file_path();
  if (!path) return {};
  std::optional<MemoryStore> read;
  memory_store_file().load(*path, [&](std::string_view bytes) -> std::expected<void, std::string> {
    auto parsed = parse_memory_store(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    read = std::move(*parsed);
    return {};
  });
  return read ? std::move(*read) : MemoryStore{};
}

}  // namespace

// ---- forms ------------------------------------------------------------------------------------

std::string memory_store_file_text(const MemoryStore& store) { return json::to_pretty(store); }
std::string memory_item_compact(const MemoryItem& item) { return json::to_text(item); }
std::string memory_items_compact(const std::vector<MemoryItem>& items) { return json::to_text(items); }

std::expected<MemoryStore, std::string> parse_memory_store(std::string_view text) {
  return parse_strict<MemoryStore>(text);
}
std::expected<MemoryItem, std::string> parse_memory_item(std::string_view text) {
  return parse_strict<MemoryItem>(text);
}

// ---- the file ---------------------------------------------------------------------------------

std::expected<fs::path, std::string> memory_file_path() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(kMemoryFileName);
}

MemoryStore load_memory_store() { return load_from_disk(); }

std::expected<void, std::string> save_memory_store(const MemoryStore& store) {
  auto path = memory_file_path();
  if (!path) return std::unexpected(path.error());
  if (auto writable = memory_store_file().check_writable(*path); !writable) return writable;
  const fs::path temp = path->parent_path() / ("pelzan-memory." + config::new_uuid() + ".tmp");
  const std::string data = memory_store_file_text(store);
  auto written =
      core::write_file_atomically(*path, data, {.mode = std::nullopt, .temp_path = temp, .make_folder = true});
  if (!written) return std::unexpected(errno_text(written.error()));
  return {};
}

// ---- the cache --------------------------------------------------------------------------------

struct MemoryStoreAccess::Impl {
  Impl(std::unique_lock<std::mutex> held, MemoryStore& cached) : lock(std::move(held)), change(cached) {}
  std::unique_lock<std::mutex> lock;
  core::Staged<MemoryStore> change;  // this operation's copy, put in the cache by a successful save
};

MemoryStoreAccess::MemoryStoreAccess() {
  auto& c = cache();
  std::unique_lock lock(c.mutex);
  if (!c.store) c.store = load_from_disk();
  impl_ = std::make_unique<Impl>(std::move(lock), *c.store);
  g_lock_held = true;
}

MemoryStoreAccess::~MemoryStoreAccess() { g_lock_held = false; }

const MemoryStore& MemoryStoreAccess::store() const { return impl_->change.current(); }

MemoryStore& MemoryStoreAccess::edit() { return impl_->change.edit(); }

std::expected<void, std::string> MemoryStoreAccess::save() { return impl_->change.commit(save_memory_store); }

bool memory_lock_held_here() { return g_lock_held; }

void reset_memory_store_for_tests() {
  std::lock_guard l(cache().mutex);
  cache().store.reset();
  memory_store_file().reset();
}

// ---- filter, event, time ------------------------------------------------------------------------

std::vector<MemoryItem> filter_memory_items(const std::vector<MemoryItem>& items, const std::optional<std::string>& kind,
                                            const std::optional<std::string>& query) {
  std::vector<MemoryItem> out;
  for (const auto& item : items) {
    if (item.deleted) continue;
    if (kind && *kind != "all" && item.kind != *kind) continue;
    if (query && !query->empty()) {
      auto has = [&](std::string_view s) { return text::lower(s).find(*query) != std::string::npos; };
      bool match = has(item.text) || (item.note && has(*item.note));
      for (std::size_t i = 0; !match && i < item.aliases.size(); ++i) match = has(item.aliases[i]);
      if (!match && item.name_contexts)
        for (const auto& c : *item.name_contexts)
          if ((match = has(c.heard))) break;
      if (!match) continue;
    }
    out.push_back(item);
  }
  return out;
}

void emit_memory_changed(const framework::App& app) { (void)app.emit(kMemoryChangedEvent); }

std::uint64_t now_millis(const core::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_active_term(const MemoryItem& item) {
  return item.kind == kKindTerm && item.status == kStatusApproved && !item.deleted && !item.name_contexts;
}

}  // namespace pelzan::memory
