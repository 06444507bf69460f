// The recorder store: recordings.db in the folder "recorder" of the user data directory,
// beside the folder "audio" with one WAV file per recording. Every operation opens its own
// connection and closes it before returning; every write runs in one BEGIN IMMEDIATE
// transaction, rolled back unless committed. Errors are texts: "RECORDER_INVALID_ID",
// "RECORDER_STORE_PATH_UNSAFE", "RECORDER_AUDIO_PATH_UNSAFE", "RECORDER_AUDIO_PATH_FAILED: …",
// "RECORDER_REVISION_OVERFLOW", "RECORDER_AI_FAILED" and "RECORDER_STORE_FAILED: …".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lock.hpp"
#include "history/db.hpp"
#include "recorder/records.hpp"

namespace pelzan::recorder {

// An open store: the connection and the recorder directory. Dropping it closes the connection.
struct RecorderStore {
  history::Connection db;
  std::filesystem::path dir;
};

struct RecorderSyncSettings {
  std::optional<std::string> folder;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;
  bool identity = false;  // the folder-access record (no fields here; stored as "{}")
};

// ---- ids and paths ------------------------------------------------------------------------------

// A lower-case version-4 UUID in its 36-byte hyphenated form.
bool is_recording_id(std::string_view id);
// Creates the directory with its parents; refuses it unless it is a real directory (a link is
// refused without following it).
std::expected<void, std::string> ensure_recorder_dir(const std::filesystem::path& dir);
std::expected<std::filesystem::path, std::string> audio_path_in_dir(const std::filesystem::path& recorder_dir,
                                                                    std::string_view id);
// Under the user data directory's "recorder"; opens no database.
std::expected<std::filesystem::path, std::string> recording_audio_path(std::string_view id);

// ---- the store ----------------------------------------------------------------------------------

std::expected<RecorderStore, std::string> open_recorder_store();

// The id rule is not applied; runs inside the caller's transaction.
std::expected<std::optional<std::pair<Record, std::int64_t>>, std::string> get_recording_with_revision(
    RecorderStore& store, std::string_view id);
std::expected<std::optional<Record>, std::string> get_recording(RecorderStore& store, std::string_view id);
std::expected<std::optional<Record>, std::string> load_recording(std::string_view id);
// In no particular order; the first unreadable body fails the whole call.
std::expected<std::vector<std::pair<Record, std::int64_t>>, std::string> list_recordings_with_revision(
    RecorderStore& store);
// Newest first; equal start times by id, ascending.
std::expected<std::vector<Record>, std::string> list_recordings(RecorderStore& store);

// Rewrites an existing row; false when there is none or it no longer equals `expected`. A
// settled record raises the revision when it leaves progress or its sync form changed.
std::expected<bool, std::string> update_recording(RecorderStore& store, const Record& record,
                                                  const Record* expected = nullptr);
std::expected<bool, std::string> save_recording(const Record& record);
// Deletes the row and records its tombstone (purge_audio 1) under recorder_summary_lock, then
// raises recorder_summary_signal whatever happened. The audio file is left to the caller.
std::expected<bool, std::string> delete_recording(std::string_view id);

std::expected<RecorderSyncSettings, std::string> read_sync_settings(RecorderStore& store);
std::expected<void, std::string> write_sync_settings(RecorderStore& store, const RecorderSyncSettings& settings);
// (generation, destination) of the standing consent to automatic summaries.
std::expected<std::optional<std::pair<std::string, std::string>>, std::string> read_auto_summary(
    RecorderStore& store);

// Each (text, Unix milliseconds) as ("HH:MM" local time, text); "--:--" for a time the
// calendar cannot hold.
std::vector<std::pair<std::string, std::string>> format_local_hhmm(
    const std::vector<std::pair<std::string, std::int64_t>>& items);

// Rows left "transcribing" or "summarizing" by a process that ended become "failed" with
// "RECORDER_INTERRUPTED" (transcript and summary kept). Answers how many were changed;
// unreadable rows are left as they are.
std::expected<std::size_t, std::string> recover_interrupted_recordings();
// The same, once per process (later calls do nothing).
void recover_interrupted_recordings_once();

// ---- the summary gate ---------------------------------------------------------------------------

// The process-wide lock of the recorder's summary work.
core::Poisonable<bool>& recorder_summary_lock();

// A change signal without content: a version counter with notification.
class SummarySignal {
 public:
  void raise();
  std::uint64_t version() const;
  // Waits until the version differs from `seen` or the time-out passes; answers the version.
  std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // Wakes the waiters without a change: a running summary's request has its outcome. Waiters
  // that see no change of their own go back to waiting.
  void poke();
  std::uint64_t pokes() const;
  // Waits until the version differs from `seen`, the pokes from `seen_pokes`, or the time-out.
  void wait_for_change_or_poke(std::uint64_t seen, std::uint64_t seen_pokes, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::uint64_t version_ = 0;
  std::uint64_t pokes_ = 0;
};

// One watcher of a signal: remembers the version it last looked at.
class SummarySignalListener {
 public:
  explicit SummarySignalListener(const SummarySignal& signal) : signal_(&signal), seen_(signal.version()) {}
  // True when the signal was raised since the last look (and looks again).
  bool changed() {
    const auto v = signal_->version();
    return std::exchange(seen_, v) != v;
  }
  // Waits up to `timeout` for a raise since the last look; true when there was one.
  bool wait(std::chrono::milliseconds timeout) {
    const auto v = signal_->wait_for_change(seen_, timeout);
    return std::exchange(seen_, v) != v;
  }
  std::uint64_t seen() const { return seen_; }
  const SummarySignal& signal() const { return *signal_; }

 private:
  const SummarySignal* signal_;
  std::uint64_t seen_;
};

SummarySignal& recorder_summary_signal();

}  // namespace pelzan::recorder
