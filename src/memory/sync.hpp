// The memory side of the cloud exchange: which items are uploaded, how an upload is recorded,
// where the next download starts, how downloaded items are merged, and how merged terms reach
// the user dictionary. The network exchange itself is the cloud account's; it calls these in
// order: memory_items_to_push, (upload), mark_memory_items_pushed, memory_sync_cursor,
// (download), merge_pulled_memory_items, sync_term_to_dictionary for each change.
//
// Items with name contexts never leave the device and are never overwritten from the cloud.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::memory {

struct PushSelection {
  std::vector<MemoryItem> items;  // copies, in store order
  std::uint64_t watermark = 0;
};

struct MemoryChange {
  std::optional<MemoryItem> before;  // absent for an item new to this device
  MemoryItem after;
};

// Items without name contexts, newer than lastPushAt, approved or already synced. The
// watermark is the greatest selected updatedAt, but never later than `now` (an item dated
// ahead by another machine's clock must not lift the watermark past local edits still to
// come); lastPushAt when nothing is selected.
PushSelection memory_items_to_push(std::uint64_t now);
// Marks the ids synced and raises lastPushAt to the watermark; saves (also when nothing was
// selected).
std::expected<void, std::string> mark_memory_items_pushed(const std::vector<std::string>& ids, std::uint64_t watermark);
std::uint64_t memory_sync_cursor();
// Merges pulled items (newer wins, keeping local aliases and hits; unknown tombstones dropped),
// moves the cursor and saves (also when nothing changed). `changes` is filled either way.
std::expected<void, std::string> merge_pulled_memory_items(std::vector<MemoryChange>& changes,
                                                           const std::vector<MemoryItem>& pulled,
                                                           std::optional<std::uint64_t> server_cursor);
// Mirrors one change into the user dictionary; failures are logged.
void sync_term_to_dictionary(const framework::App& app, const std::optional<MemoryItem>& before, const MemoryItem& after);

}  // namespace pelzan::memory
