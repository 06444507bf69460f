#include "memory/sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "memory/dictionary_mirror.hpp"
#include "memory/log.hpp"

namespace pelzan::memory {

namespace {

constexpr std::array<std::string_view, 5> kExchangedKinds = {"todo", "memo", "idea", "term", "meeting"};

}  // namespace

PushSelection memory_items_to_push(std::uint64_t now) {
  return with_memory_store([&](MemoryStoreAccess& access) {
    const MemoryStore& store = access.store();
    PushSelection out;
    std::optional<std::uint64_t> greatest;
    for (const auto& item : store.items) {
      if (item.name_contexts || item.updated_at <= store.last_push_at) continue;
      if (item.status != kStatusApproved && !item.synced) continue;
      out.items.push_back(item);
      greatest = std::max(greatest.value_or(0), item.updated_at);
    }
    out.watermark = greatest ? std::max(store.last_push_at, std::min(*greatest, now)) : store.last_push_at;
    return out;
  });
}

std::expected<void, std::string> mark_memory_items_pushed(const std::vector<std::string>& ids, std::uint64_t watermark) {
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  return with_memory_store([&](MemoryStoreAccess& access) {
    MemoryStore& store = access.edit();
    for (auto& item : store.items)
      if (!item.name_contexts && wanted.contains(item.id)) item.synced = true;
    store.last_push_at = std::max(store.last_push_at, watermark);
    return access.save();
  });
}

std::uint64_t memory_sync_cursor() {
  return with_memory_store([](MemoryStoreAccess& access) { return access.store().sync_cursor; });
}

std::expected<void, std::string> merge_pulled_memory_items(std::vector<MemoryChange>& changes,
                                                           const std::vector<MemoryItem>& pulled,
                                                           std::optional<std::uint64_t> server_cursor) {
  return with_memory_store([&](MemoryStoreAccess& access) {
    MemoryStore& store = access.edit();
    for (const auto& p : pulled) {
      if (p.name_contexts ||
          std::find(kExchangedKinds.begin(), kExchangedKinds.end(), p.kind) == kExchangedKinds.end())
        continue;
      auto local = std::find_if(store.items.begin(), store.items.end(), [&](const MemoryItem& i) { return i.id == p.id; });
      if (local != store.items.end()) {
        if (local->name_contexts || p.updated_at <= local->updated_at) continue;
        MemoryItem before = *local;
        MemoryItem merged = p;
        merged.aliases = local->aliases;
        merged.hits = local->hits;
        merged.synced = true;
        *local = merged;
        changes.push_back({std::move(before), std::move(merged)});
      } else {
        if (p.deleted) continue;
        MemoryItem added = p;
        added.synced = true;
        store.items.push_back(added);
        changes.push_back({std::nullopt, std::move(added)});
      }
    }
    if (server_cursor) {
      store.sync_cursor = *server_cursor;
    } else if (!pulled.empty()) {
      std::uint64_t greatest = 0;
      for (const auto& p : pulled) greatest = std::max(greatest, p.updated_at);
      store.sync_cursor = std::max(store.sync_cursor, greatest);
    }
    return access.save();
  });
}

void sync_term_to_dictionary(const framework::App& app, const std::optional<MemoryItem>& before, const MemoryItem& after) {
  if (before) {
    mirror_item_change_to_dictionary(app, *before, after);
    return;
  }
  if (!is_active_term(after)) return;
  if (auto r = mirror_term_to_dictionary(app, after.text, after.aliases); !r)
    memory_log()->warn("[pelzan] dictionary sync failed: {}", r.error());
}

}  // namespace pelzan::memory
