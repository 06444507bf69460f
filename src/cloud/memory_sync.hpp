// The memory sync with the cloud: one run pushes the memory items changed on this device in
// batches, pulls what changed on the server since the stored cursor, merges it and mirrors the
// merged terms into the user dictionary.
//
// Runs are serialised by one process-wide asynchronous lock (memory_sync_lock), held across
// every network wait and released on every outcome. The command takes it without holding a
// worker; the background task, on a thread of its own, takes it blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/account.hpp"
#include "core/async_lock.hpp"
#include "memory/memory.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::cloud {

inline constexpr std::string_view kNotSyncingMessage = "未开启同步";
inline constexpr std::size_t kMemoryPushBatch = 200;

struct CloudSyncResult {
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  std::optional<std::string> skipped_reason;

  bool operator==(const CloudSyncResult&) const = default;
};

// The one lock of every memory sync run in the process.
core::AsyncFifoLock& memory_sync_lock();

// One run, with the lock already held by the caller. Blocks on the network.
std::expected<CloudSyncResult, std::string> run_memory_sync(const framework::App& app, CloudAccount& account);

// One run on this thread: takes the lock (blocking), runs, releases it.
std::expected<CloudSyncResult, std::string> sync_memory_with_cloud(const framework::App& app,
                                                                   CloudAccount& account = cloud_account());

// One run without holding a thread while waiting for the lock: once it holds the lock the run
// goes to the application's task pool; `reply` is called before the lock is released.
using CloudSyncReply = std::function<void(std::expected<CloudSyncResult, std::string>)>;
void sync_memory_with_cloud_later(const framework::App& app, CloudSyncReply reply, CloudAccount& account = cloud_account());

// The pull answer's `items`: every element read as a memory item, or none at all (missing, not
// a list, one bad element).
std::vector<memory::MemoryItem> read_pulled_memory_items(const json::Node* items);
// The pull answer's `cursor`: a non-negative integer, or a string of decimal digits with an
// optional leading "+"; anything else gives none.
std::optional<std::uint64_t> read_pull_cursor(const json::Node* cursor);

}  // namespace pelzan::cloud

template <>
struct pelzan::json::Record<pelzan::cloud::CloudSyncResult> {
  using S = pelzan::cloud::CloudSyncResult;
  static constexpr std::string_view name = "CloudSyncResult";
  static constexpr auto fields = std::make_tuple(field("pushed", &S::pushed), field("pulled", &S::pulled),
                                                 field("skippedReason", &S::skipped_reason).optional());
};
