// The recorder's folder sync: the files of the sync directory ("Pelzan Recorder Sync" in a
// folder the user chose), the merge of what they hold into recordings.db, the pass that runs
// both ways, and the three commands.
//
// A file is never changed in place: every version of a recording is a new revision file named
// after its id, revision and the SHA-256 of its bytes; a deletion is a tombstone file; files
// appear under their final names only by renaming a complete, flushed temporary file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/lock.hpp"
#include "framework/window.hpp"
#include "recorder/records.hpp"
#include "recorder/store.hpp"

namespace pelzan::recorder {

inline constexpr std::string_view kSyncDirName = "Pelzan Recorder Sync";
inline constexpr std::size_t kMaxSyncFileBytes = 33'554'432;

// ---- files -------------------------------------------------------------------------------------

// A file-system failure: its kind and text (the system's message, or one of this module's).
struct SyncIoError {
  enum class Kind : std::uint8_t { NotFound, NotADirectory, AlreadyExists, Other };
  Kind kind = Kind::Other;
  std::string text;
};
template <class T>
using SyncIo = std::expected<T, SyncIoError>;

struct FolderItem {
  std::set<std::pair<std::int64_t, std::string>> revisions;  // (revision, digest)
  std::set<std::string> temporaries;
  std::set<std::string> placeholders;  // inner names of placeholders
  bool tombstone = false;
};
using FolderIndex = std::map<std::string, FolderItem>;

std::string revision_file_name(std::string_view id, std::int64_t revision, std::string_view digest);
std::string tombstone_file_name(std::string_view id);
std::string tombstone_text(std::string_view id);

SyncIo<std::filesystem::path> ensure_sync_dir(const std::filesystem::path& folder, bool create);
SyncIo<std::string> read_sync_file(const std::filesystem::path& dir, std::string_view name);
SyncIo<void> write_sync_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);
SyncIo<void> remove_sync_file(const std::filesystem::path& dir, std::string_view name,
                              const std::set<std::string>& placeholders);

// The revision file's bytes and their digest (64 lower-case hex digits).
std::expected<std::pair<std::string, std::string>, std::string> encode_sync_file(const Entry& entry);
// The envelope read from a revision file's bytes (unknown and repeated keys refused).
std::expected<Entry, std::string> decode_sync_file(std::string_view bytes);

// The index of the directory; an entry that cannot be read sets `first_error` when it is unset.
std::expected<FolderIndex, std::string> scan_sync_dir(const std::filesystem::path& dir,
                                                      std::optional<std::string>& first_error);
// The index of a list of names (the scan's grammar without the directory).
FolderIndex index_sync_names(const std::vector<std::string>& names);

std::expected<std::pair<Entry, std::string>, std::string> check_revision_file(const std::filesystem::path& dir,
                                                                             std::string_view id,
                                                                             std::int64_t revision,
                                                                             std::string_view digest);
std::expected<void, std::string> check_tombstone_file(const std::filesystem::path& dir, std::string_view id);

// ---- the store side of the merge ---------------------------------------------------------------

enum class EntryOutcome : std::uint8_t { Applied = 0, Kept = 1, Busy = 2 };
enum class TombstoneOutcome : std::uint8_t { Deleted = 0, Absent = 1, Busy = 2 };

std::expected<std::vector<std::pair<std::string, bool>>, std::string> list_tombstones(RecorderStore& store);
std::expected<EntryOutcome, std::string> apply_remote_entry(RecorderStore& store, const Entry& entry,
                                                            std::string_view digest);
std::expected<TombstoneOutcome, std::string> apply_remote_tombstone(RecorderStore& store, std::string_view id);

// ---- the pass and the commands -----------------------------------------------------------------

struct RecorderSyncStatus {
  std::optional<std::string> folder;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;
  bool requires_reselect = false;
};

struct RecorderSyncResult {
  std::string folder;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t pending = 0;
};

struct RunCounters {
  std::optional<std::string> first_error;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t pending = 0;
};

core::Poisonable<bool>& recorder_sync_lock();

// One run: with a picked folder, that folder is checked and stored first. Blocking.
std::expected<RecorderSyncResult, std::string> run_recorder_sync(const std::optional<std::string>& picked);
std::expected<void, std::string> merge_sync_folder(RecorderStore& store, const std::filesystem::path& dir,
                                                   RunCounters& counters);

// null when the folder dialog was cancelled.
std::expected<std::optional<RecorderSyncResult>, std::string> recorder_sync(const framework::Window& window,
                                                                            bool pick_folder, const std::string& lang);
RecorderSyncStatus recorder_sync_status();
std::expected<void, std::string> recorder_sync_disconnect();
std::expected<void, std::string> recorder_sync_disconnect_job();

}  // namespace pelzan::recorder

namespace pelzan::json {

template <>
struct Record<recorder::RecorderSyncStatus> {
  using T = recorder::RecorderSyncStatus;
  static constexpr std::string_view name = "RecorderSyncStatus";
  static constexpr auto fields =
      std::make_tuple(field("folder", &T::folder).optional(), field("lastSyncAt", &T::last_sync_at).optional(),
                      field("error", &T::error).optional(), field("requiresReselect", &T::requires_reselect));
};

template <>
struct Record<recorder::RecorderSyncResult> {
  using T = recorder::RecorderSyncResult;
  static constexpr std::string_view name = "RecorderSyncResult";
  static constexpr auto fields = std::make_tuple(
      field("folder", &T::folder), field("lastSyncAt", &T::last_sync_at).optional(),
      field("error", &T::error).optional(), field("sent", &T::sent), field("received", &T::received),
      field("pending", &T::pending));
};

}  // namespace pelzan::json
