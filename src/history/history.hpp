// The dictation history: history.db in the user data directory with its records, day
// diaries, retention setting, kept audio and the bookkeeping tables of the cloud sync.
//
// This header holds the records, the collaborators the history reaches through small
// interfaces (cloud sync queue, audio tap, clock, the "history-sync-changed" event) and the
// operations other modules call. The front-end commands are in history/commands.hpp.
//
// Every operation opens its own connection (open_history_db), uses it once and drops it;
// every write runs in one "BEGIN IMMEDIATE" transaction that rolls back on any failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json/codec.hpp"
#include "history/db.hpp"

namespace pelzan::history {

// ---- records ---------------------------------------------------------------------------------

// One dictation.
struct HistoryRecord {
  std::string id;                          // timestamp, "-", nine digits (made by add)
  std::uint64_t timestamp = 0;             // ms since the Unix epoch
  std::string content;                     // the delivered text
  std::uint32_t duration = 0;              // whole seconds of speech
  std::uint32_t word_count = 0;            // counted by the front end
  std::optional<std::string> raw_content;  // the text before polishing, when it differed
  bool operator==(const HistoryRecord&) const = default;
};

// What add_history_record stores: the record without its id.
struct NewHistoryRecord {
  std::string content;
  std::uint32_t duration = 0;
  std::uint32_t word_count = 0;
  std::uint64_t timestamp = 0;
  std::optional<std::string> raw_content;
};

struct HistoryStats {
  std::uint64_t total_duration = 0;
  std::uint64_t total_words = 0;
  std::uint64_t total_count = 0;
  std::uint64_t today_count = 0;
  std::string today_date;                      // "%Y-%m-%d", local
  std::optional<std::string> first_record_date;  // null for an empty history
  std::uint64_t active_days = 0;
  bool operator==(const HistoryStats&) const = default;
};

struct DailyActivity {
  std::string date;  // "%Y-%m-%d", local
  std::uint64_t count = 0;
  std::uint64_t words = 0;
  bool operator==(const DailyActivity&) const = default;
};

struct HistoryAudioItem {
  std::string history_id;
  std::int64_t duration_ms = 0;
  std::optional<std::string> retry_text;
  bool operator==(const HistoryAudioItem&) const = default;
};

// ---- collaborators ---------------------------------------------------------------------------

// The cloud history sync as the history sees it. Every call that takes a connection runs on
// the caller's connection; the queue calls run inside the caller's transaction, so a change
// and its sync entry are written or discarded together. The default queues nothing.
class SyncQueue {
 public:
  virtual ~SyncQueue() = default;
  // The sync account key of the signed-in cloud user, or none.
  virtual std::optional<std::string> current_sync_account() = 0;
  // In its own transaction: hides or restores records pulled for an account; answers whether
  // records were removed.
  virtual std::expected<bool, std::string> reconcile_sync_account(Connection& db,
                                                                  const std::optional<std::string>& account) = 0;
  virtual std::expected<bool, std::string> queue_history_upsert(Connection& db, std::string_view id,
                                                                const std::optional<std::string>& account) = 0;
  // Called before the record itself is deleted.
  virtual std::expected<bool, std::string> queue_history_delete(Connection& db, std::string_view id) = 0;
  virtual std::expected<bool, std::string> queue_history_clear(Connection& db,
                                                               const std::optional<std::string>& account) = 0;
  // Drops the sync entries of ids no longer in `history`.
  virtual std::expected<void, std::string> prune_orphan_sync_rows(Connection& db) = 0;
  // Gives the sync worker's wake signal (after a queued change was committed).
  virtual void wake_history_sync() = 0;
};

// The history audio tap of the capture: it buffers a dictation's samples (16 kHz mono,
// signed 16-bit) and parks them under a numeric ticket when the dictation stops. The default
// holds nothing.
class AudioTap {
 public:
  virtual ~AudioTap() = default;
  // Clears the last ticket, empties the buffer and sets the armed flag.
  virtual void arm(bool armed) = 0;
  // Drops pending recordings older than max_age, then removes and answers the one filed
  // under the ticket, or none.
  virtual std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t ticket,
                                                                std::chrono::seconds max_age) = 0;
  // Disarms the tap and drops its buffer and every pending recording.
  virtual void reset() = 0;
};

struct Services {
  std::shared_ptr<const core::Clock> clock;  // "now" for ids, dates, windows and created_at
  std::shared_ptr<SyncQueue> sync;
  std::shared_ptr<AudioTap> tap;
  // Emits "history-sync-changed" (payload null) to every window; failures are the emitter's.
  std::function<void()> sync_changed;
  // Called once a damaged history.db was moved aside and a new one begun; the notice waits in
  // take_set_aside_notice() until the user has been told.
  std::function<void()> set_aside;
  // Called the first time in a run that history.db could not be opened at all (see
  // UnusableNotice); the notice waits in take_unusable_notice() until the user has been told.
  std::function<void()> unusable;
};

// Installs the collaborators (start-up; tests). Members left empty take the defaults: the
// system clock, a sync queue that queues nothing, a tap that holds nothing, no event.
void install_services(Services services);
// The installed collaborators, defaults filled in.
Services services();

// ---- the database ----------------------------------------------------------------------------

// user_data_dir() / "history.db".
std::expected<std::filesystem::path, std::string> history_db_path();

// A fresh connection: creates the file and schema when missing, upgrades older files and
// lets the sync reconcile the signed-in account; a damaged file is moved aside first (see
// SetAsideNotice). Errors: the user data directory's text,
// "Failed to open database: …", "Failed to init database schema: …", "Failed to init
// history sync schema: …", or the reconciliation's text.
std::expected<Connection, std::string> open_history_db();
// The same on another file with another sync queue and event (a second device in tests).
std::expected<Connection, std::string> open_history_db_at(const std::filesystem::path& file, SyncQueue& sync,
                                                          const std::function<void()>& sync_changed);

// A history.db that SQLite cannot use (not a database, damaged, or a schema this program
// cannot bring up to date) is moved aside under the store-file rule's name,
// "history.db.damaged-YYYYMMDD-HHMMSS" (UTC; "-2", "-3" … when taken), with its journal or WAL
// files beside it under the same name plus their own suffix ("-journal", "-wal", "-shm"); one
// warning names both paths, and a new database is begun at the path. A folder or a file that
// cannot be opened at the path is left alone, and every open answers its error. A file that
// can only be read (a read-only file or file system) is opened read-only: its schema is not
// touched, reads work and every write answers the database's error.
struct SetAsideNotice {
  std::filesystem::path path;     // history.db
  std::filesystem::path kept_as;  // where the damaged file now is
  std::string error;              // why it could not be used
};
// The notice of the last set-aside not yet taken, if any; taking it clears it.
std::optional<SetAsideNotice> take_set_aside_notice();
// A history.db that cannot be opened at all: a folder, a device or another file that is not a
// regular one, or a file the program may not open. It is left alone, every open answers its
// error, and the user is told once per run and path, since no dictation is recorded until it
// can be opened.
struct UnusableNotice {
  std::filesystem::path path;  // history.db
  std::string error;           // the open's error
};
std::optional<UnusableNotice> take_unusable_notice();
// For tests: the files read whole in this run are forgotten (the next open reads them again).
void reset_history_file_checks_for_tests();

// ---- records ---------------------------------------------------------------------------------

// One page of records, newest first; page 0 counts as page 1, and the first page runs the
// retention pass first. The digital twin calls it with page 1.
std::expected<std::vector<HistoryRecord>, std::string> load_history_paged(std::uint32_t page,
                                                                          std::uint32_t page_size);

// On a connection inside a transaction: deletes the record and the diary of its local day;
// answers the number of records deleted (0 or 1).
std::expected<std::int64_t, std::string> delete_history_row(Connection& db, std::string_view id);

// Records whose text or text before polishing contains `query` (trimmed, compared after
// Unicode lower-casing), newest first, at most `limit`. An empty query matches every record.
// Reads only; runs no retention pass.
std::expected<std::vector<HistoryRecord>, std::string> search_history(std::string_view query, std::uint32_t limit);

// The id add_history_record gives a record: the timestamp, "-" and nine digits taken from
// the clock's nanoseconds.
std::string make_record_id(std::uint64_t timestamp, core::WallTime now);

// ---- retention and statistics ----------------------------------------------------------------

// The stored retention in days (7, 30, 90 or 365), or none for keep everything (no row, or a
// value that is not one of those). Error: "Failed to read history retention: …".
std::expected<std::optional<std::uint32_t>, std::string> read_history_retention_days(Connection& db);
// How a stored retention text reads: trimmed, an optional "+", an unsigned 32-bit number.
std::optional<std::uint32_t> parse_retention_value(std::string_view stored);
// The first local date that is kept: today − (max(days, 1) − 1) days, "%Y-%m-%d".
std::string retention_cutoff_date(std::uint32_t days);
// The retention pass in its own transaction; answers the records removed.
std::expected<std::uint64_t, std::string> apply_history_retention(Connection& db);
// The overall totals. Error: "Failed to compute stats: …".
std::expected<HistoryStats, std::string> query_history_stats(Connection& db);

// The local calendar date of a moment, "%Y-%m-%d", in the machine's time zone (the same one
// SQLite's 'localtime' uses).
std::string local_date(core::WallTime t);

// ---- audio -----------------------------------------------------------------------------------

// A dictation starts: arms the tap when `requested` and the user keeps audio history (read
// from history.db once per process), otherwise disarms it.
void audio_history_enabled(bool requested);

// open_history_db(), secure delete on, then the audio tables; error "Failed to init
// recording history: …" when that batch fails.
std::expected<Connection, std::string> open_history_audio_db();

// The stored WAV of a record. Error "No recording for this history item" when it has none,
// otherwise the database's text.
std::expected<std::vector<std::uint8_t>, std::string> read_history_audio_wav(Connection& db, std::string_view id);

// The WAV history.db keeps: the 44-byte PCM header (mono, 16 kHz, 16-bit) and the samples.
std::expected<std::vector<std::uint8_t>, std::string> build_history_wav(std::span<const std::int16_t> samples);

// For tests: forgets the audio history setting read into memory.
void reset_audio_history_flag_for_tests();

// ---- the application reset ----------------------------------------------------------------------

// The reset removes history.db and its companion files, so first the history database and
// the audio store close: new connections are refused (open_history_db answers "Failed to open
// database: " + kHistoryClosedForReset, and nothing creates the file again), the kept-audio
// setting read into memory is forgotten, the capture's audio tap drops what it holds, and the
// call waits up to `wait` for the connections in use to be dropped. When they are not, it
// answers kHistoryStillInUse and the stores open again. Until reopen_history_stores (a reset
// that failed) or the restart, the stores stay closed.
inline constexpr std::string_view kHistoryClosedForReset = "history.db is closed for a reset";
inline constexpr std::string_view kHistoryStillInUse = "history.db is still in use";
inline constexpr std::chrono::milliseconds kHistoryCloseWait{5000};
std::expected<void, std::string> close_history_stores(std::chrono::milliseconds wait = kHistoryCloseWait);
void reopen_history_stores();
// Connections of history.db open in this process now.
std::size_t open_history_connections();

}  // namespace pelzan::history

namespace pelzan::json {

template <>
struct Record<history::HistoryRecord> {
  static constexpr std::string_view name = "HistoryRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &history::HistoryRecord::id), field("timestamp", &history::HistoryRecord::timestamp),
      field("content", &history::HistoryRecord::content), field("duration", &history::HistoryRecord::duration),
      field("wordCount", &history::HistoryRecord::word_count),
      field("rawContent", &history::HistoryRecord::raw_content).optional().skip_if_none());
};

template <>
struct Record<history::HistoryStats> {
  static constexpr std::string_view name = "HistoryStats";
  static constexpr auto fields = std::make_tuple(
      field("totalDuration", &history::HistoryStats::total_duration),
      field("totalWords", &history::HistoryStats::total_words),
      field("totalCount", &history::HistoryStats::total_count),
      field("todayCount", &history::HistoryStats::today_count),
      field("todayDate", &history::HistoryStats::today_date),
      field("firstRecordDate", &history::HistoryStats::first_record_date).optional(),
      field("activeDays", &history::HistoryStats::active_days));
};

template <>
struct Record<history::DailyActivity> {
  static constexpr std::string_view name = "DailyActivity";
  static constexpr auto fields =
      std::make_tuple(field("date", &history::DailyActivity::date), field("count", &history::DailyActivity::count),
                      field("words", &history::DailyActivity::words));
};

template <>
struct Record<history::HistoryAudioItem> {
  static constexpr std::string_view name = "HistoryAudioItem";
  static constexpr auto fields = std::make_tuple(field("historyId", &history::HistoryAudioItem::history_id),
                                                 field("durationMs", &history::HistoryAudioItem::duration_ms),
                                                 field("retryText", &history::HistoryAudioItem::retry_text).optional());
};

}  // namespace pelzan::json
