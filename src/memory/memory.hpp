// The memory store: the user's memory items (to-dos, memos, ideas, learned terms, meetings) in
// pelzan-memory.json in the application data directory, one process-wide cached copy behind
// the memory lock, and the list filter.
//
// Every memory operation works on the cache through with_memory_store (the lock is held for the
// whole read, change and save); the file is read once per process and rewritten whole after
// every change. A change whose save fails is dropped: the cache keeps what the file holds, and
// the command answers the save's error. Dictionary mirroring, language-model calls and events happen with the lock
// released; the memory lock and the configuration lock are never held together.
//
// The file follows the shared rule for store files (core/store_file.hpp): a file that does not
// load (not UTF-8, a byte-order mark, one bad item) is moved aside as
// "pelzan-memory.json.damaged-YYYYMMDD-HHMMSS" with one warning and the store is empty; a file
// that cannot be read at all (permissions, a folder at the path) is left where it is and not
// written over in this run. No stored memory is wiped silently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::core {
class Clock;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::memory {

inline constexpr std::string_view kMemoryFileName = "pelzan-memory.json";
inline constexpr std::string_view kMemoryChangedEvent = "pelzan-memory-changed";

inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kKindTerm = "term";

struct NameContext {
  std::string heard;
  std::string anchor;
  bool operator==(const NameContext&) const = default;
};

struct MemoryItem {
  std::string id;
  std::string kind;
  std::string text;
  std::optional<std::string> note;
  std::optional<std::string> source_app;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string status;
  bool deleted = false;
  std::vector<std::string> aliases;
  std::uint32_t hits = 0;
  bool synced = false;
  std::optional<std::vector<NameContext>> name_contexts;
  bool operator==(const MemoryItem&) const = default;
};

struct MemoryStore {
  std::vector<MemoryItem> items;
  std::uint64_t sync_cursor = 0;
  std::uint64_t last_push_at = 0;
  bool operator==(const MemoryStore&) const = default;
};

// ---- forms ------------------------------------------------------------------------------------

// The file form: two-space pretty JSON, no line feed after the final "}".
std::string memory_store_file_text(const MemoryStore& store);
// The compact forms the commands answer with.
std::string memory_item_compact(const MemoryItem& item);
std::string memory_items_compact(const std::vector<MemoryItem>& items);
// The reading rules of the file: strict types, duplicate keys refused in every object, unknown
// keys dropped, only white space after the object. The error says what broke.
std::expected<MemoryStore, std::string> parse_memory_store(std::string_view text);
// One item (or a list of items) as a parsed JSON value from the cloud, with the same rules.
std::expected<MemoryItem, std::string> parse_memory_item(std::string_view json_text);

// ---- the file ---------------------------------------------------------------------------------

// pelzan-memory.json in the application data directory, or that directory's error text.
std::expected<std::filesystem::path, std::string> memory_file_path();
// Reads the file; any failure gives the empty store (a damaged file is set aside). Never fails.
MemoryStore load_memory_store();
// Writes `store` whole: pelzan-memory.<uuid>.tmp beside the file (created new), then a rename
// over it; a missing data folder is made first. Answers the directory's or the system's error
// text (for a folder that cannot be made, why it cannot), or the refusal when this run found
// the file unreadable; the old file is then unchanged and no temporary file remains.
std::expected<void, std::string> save_memory_store(const MemoryStore& store);

// ---- the cache --------------------------------------------------------------------------------

// Exclusive access to the cached store for one operation: taking it takes the memory lock and
// fills the cache on first use; dropping it releases the lock. A change is made on a copy
// (edit) and reaches the cache only through a successful save, so an operation whose save
// fails, or that gives up before it saves, leaves the cache as the file has it.
class MemoryStoreAccess {
 public:
  MemoryStoreAccess();
  ~MemoryStoreAccess();
  MemoryStoreAccess(const MemoryStoreAccess&) = delete;
  MemoryStoreAccess& operator=(const MemoryStoreAccess&) = delete;
  // The store as this operation sees it (its own changes included).
  const MemoryStore& store() const;
  // The operation's copy of the store, to change (made on the first call).
  MemoryStore& edit();
  // Saves the store as this operation sees it (save_memory_store); on success its changes
  // become the cache, on failure they are dropped.
  std::expected<void, std::string> save();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first step of every memory operation: runs `fn` with the access to the cached store
// (under the memory lock) and answers what it answers.
template <class F>
decltype(auto) with_memory_store(F&& fn) {
  MemoryStoreAccess access;
  return fn(access);
}

// True on the thread that holds the memory lock (the lookups assert it is false).
bool memory_lock_held_here();

// The list filter: copies of the items that are not deleted, whose kind equals `kind` (absent
// or "all": every kind) and in whose lower-cased text, note, aliases or heard forms `query`
// occurs (absent or empty: every item); in store order.
std::vector<MemoryItem> filter_memory_items(const std::vector<MemoryItem>& items, const std::optional<std::string>& kind,
                                            const std::optional<std::string>& query);

// Sends pelzan-memory-changed (payload null) to every window; a failure is ignored.
void emit_memory_changed(const framework::App& app);

// Whole milliseconds since the Unix epoch on `clock`'s wall time (0 before the epoch).
std::uint64_t now_millis(const core::Clock& clock);

// An active term: kind "term", approved, not deleted, no name contexts.
bool is_active_term(const MemoryItem& item);

// For tests: empties the cache and forgets the unreadable files seen by earlier loads.
void reset_memory_store_for_tests();

}  // namespace pelzan::memory
