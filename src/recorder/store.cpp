#include "recorder/store.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "recorder/errors.hpp"

namespace pelzan::recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidId = "RECORDER_INVALID_ID";
constexpr std::string_view kStoreUnsafe = "RECORDER_STORE_PATH_UNSAFE";
constexpr std::string_view kAudioUnsafe = "RECORDER_AUDIO_PATH_UNSAFE";
constexpr std::string_view kAudioFailed = "RECORDER_AUDIO_PATH_FAILED: ";
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS recordings (id TEXT PRIMARY KEY NOT NULL, body TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK (revision >= 0));"
    "CREATE TABLE IF NOT EXISTS recorder_tombstones (id TEXT PRIMARY KEY NOT NULL, "
    "purge_audio INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS recorder_auto_summary (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
    "generation TEXT NOT NULL, destination TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS recorder_sync_settings (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
    "folder TEXT NOT NULL, last_sync_at INTEGER, error TEXT, identity TEXT);";

std::unexpected<std::string> failed(std::string_view prefix, std::string_view cause) {
  return std::unexpected(std::string(prefix) + std::string(cause));
}
std::unexpected<std::string> code(std::string_view c) { return std::unexpected(std::string(c)); }

std::expected<bool, std::string> has_identity_column(history::Connection& c) {
  auto st = db(c.prepare(
      "SELECT EXISTS (SELECT 1 FROM pragma_table_info('recorder_sync_settings') WHERE name = 'identity')"));
  if (!st) return std::unexpected(st.error());
  auto row = db(st->step());
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int(0) != 0;
}

std::expected<void, std::string> migrate_identity(history::Connection& c) {
  auto has = has_identity_column(c);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  auto tx = db(history::WriteTransaction::begin(c));
  if (!tx) return std::unexpected(tx.error());
  has = has_identity_column(c);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    if (auto r = c.exec("ALTER TABLE recorder_sync_settings ADD COLUMN identity TEXT"); !r)
      return store_failed(r.error());
  }
  if (auto r = tx->commit(); !r) return store_failed(r.error());
  return {};
}

std::expected<fs::path, std::string> recorder_dir() {
  auto base = config::user_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "recorder";
}

std::expected<void, std::string> check_id(std::string_view id) {
  if (!is_recording_id(id)) return code(kInvalidId);
  return {};
}

bool same_sync_form(const Record& a, const Record& b, std::int64_t revision) {
  return entry_to_json(entry_from_recording(a, revision)) == entry_to_json(entry_from_recording(b, revision));
}

// Another account's file at recordings.db or one of its journal names, or a link to one: the
// store is refused rather than read or written through it, and the first refusal of the run
// says which file and why (once per run for each file and cause).
bool refuse_foreign_database_file(const fs::path& file) {
  auto found = core::foreign_database_file(file);
  if (!found) return false;
  static std::mutex mutex;
  static std::set<std::pair<fs::path, std::string>> told;
  bool first = false;
  {
    std::lock_guard g(mutex);
    first = told.emplace(found->path, found->cause).second;
  }
  if (first)
    config::log_target("pelzan::recorder")
        ->error("[Recorder] {} is {}, which is never read or written; the recordings store is refused ({}) until it "
                "is moved away",
                found->path.string(), found->cause, kStoreUnsafe);
  return true;
}

std::string text_of(const history::Statement& st, int col) { return std::string(st.column_text(col)); }
std::optional<std::string> optional_text(const history::Statement& st, int col) {
  if (st.column_type(col) == history::ColumnType::Null) return std::nullopt;
  return text_of(st, col);
}

}  // namespace

// ---- ids and paths ------------------------------------------------------------------------------

bool is_recording_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::expected<void, std::string> ensure_recorder_dir(const fs::path& dir) {
  if (auto kept = core::keep_private_folder(dir); !kept)
    return store_failed(kept.error().left_there ? kept.error().text()
                                                : std::generic_category().message(kept.error().error));
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (ec) return store_failed(ec.message());
  if (st.type() != fs::file_type::directory) return code(kStoreUnsafe);
  return {};
}

std::expected<fs::path, std::string> audio_path_in_dir(const fs::path& recorder_dir, std::string_view id) {
  if (auto r = check_id(id); !r) return std::unexpected(r.error());
  if (auto r = ensure_recorder_dir(recorder_dir); !r) return std::unexpected(r.error());
  const fs::path audio = recorder_dir / "audio";
  if (auto kept = core::keep_private_folder(audio); !kept)
    return failed(kAudioFailed, kept.error().left_there ? kept.error().text()
                                                        : std::generic_category().message(kept.error().error));
  std::error_code ec;
  const auto folder = fs::symlink_status(audio, ec);
  if (ec) return failed(kAudioFailed, ec.message());
  if (folder.type() != fs::file_type::directory) return code(kAudioUnsafe);
  fs::path file = audio / (std::string(id) + ".wav");
  const auto st = fs::symlink_status(file, ec);
  if (st.type() == fs::file_type::not_found) return file;
  if (ec) return failed(kAudioFailed, ec.message());
  if (st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink) return code(kAudioUnsafe);
  return file;
}

std::expected<fs::path, std::string> recording_audio_path(std::string_view id) {
  if (auto r = check_id(id); !r) return std::unexpected(r.error());
  auto dir = recorder_dir();
  if (!dir) return std::unexpected(dir.error());
  return audio_path_in_dir(*dir, id);
}

// ---- opening ------------------------------------------------------------------------------------

std::expected<RecorderStore, std::string> open_recorder_store() {
  auto dir = recorder_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = ensure_recorder_dir(*dir); !r) return std::unexpected(r.error());
  const fs::path file = *dir / "recordings.db";
  if (refuse_foreign_database_file(file)) return code(kStoreUnsafe);
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (st.type() != fs::file_type::not_found) {
    if (ec) return store_failed(ec.message());
    if (st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink) return code(kStoreUnsafe);
  }
  auto c = db(history::Connection::open(file, kBusyTimeoutMs));
  if (!c) return std::unexpected(c.error());
  if (auto r = c->exec("PRAGMA synchronous = FULL"); !r) return store_failed(r.error());
  if (auto r = c->exec("PRAGMA secure_delete = ON"); !r) return store_failed(r.error());
  if (auto r = c->exec(kSchema); !r) return store_failed(r.error());
  if (auto r = migrate_identity(*c); !r) return std::unexpected(r.error());
  return RecorderStore{std::move(*c), std::move(*dir)};
}

// ---- reading ------------------------------------------------------------------------------------

std::expected<std::optional<std::pair<Record, std::int64_t>>, std::string> get_recording_with_revision(
    RecorderStore& store, std::string_view id) {
  auto st = db(store.db.prepare("SELECT body, revision FROM recordings WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return store_failed(b.error());
  auto row = db(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto record = recording_from_json(st->column_text(0));
  if (!record) return std::unexpected(record.error());
  return std::pair{std::move(*record), st->column_int(1)};
}

std::expected<std::optional<Record>, std::string> get_recording(RecorderStore& store, std::string_view id) {
  if (auto r = check_id(id); !r) return std::unexpected(r.error());
  auto got = get_recording_with_revision(store, id);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  return std::move((*got)->first);
}

std::expected<std::optional<Record>, std::string> load_recording(std::string_view id) {
  if (auto r = check_id(id); !r) return std::unexpected(r.error());
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  return get_recording(*store, id);
}

std::expected<std::vector<std::pair<Record, std::int64_t>>, std::string> list_recordings_with_revision(
    RecorderStore& store) {
  auto st = db(store.db.prepare("SELECT body, revision FROM recordings"));
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<Record, std::int64_t>> out;
  for (;;) {
    auto row = db(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = recording_from_json(st->column_text(0));
    if (!record) return std::unexpected(record.error());
    out.emplace_back(std::move(*record), st->column_int(1));
  }
  return out;
}

std::expected<std::vector<Record>, std::string> list_recordings(RecorderStore& store) {
  auto rows = list_recordings_with_revision(store);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Record> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row.first));
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id < b.id;
  });
  return out;
}

// ---- writing ------------------------------------------------------------------------------------

std::expected<bool, std::string> update_recording(RecorderStore& store, const Record& record, const Record* expected) {
  if (auto r = check_id(record.id); !r) return std::unexpected(r.error());
  auto tx = db(history::WriteTransaction::begin(store.db));
  if (!tx) return std::unexpected(tx.error());
  auto stored = get_recording_with_revision(store, record.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  const Record& old = (*stored)->first;
  std::int64_t revision = (*stored)->second;
  if (expected && recording_to_json(old) != recording_to_json(*expected)) return false;

  if (!in_progress(record.status) && (in_progress(old.status) || !same_sync_form(old, record, revision))) {
    if (revision == std::numeric_limits<std::int64_t>::max()) return code("RECORDER_REVISION_OVERFLOW");
    revision += 1;
  }
  auto body = recording_to_json(record);
  if (!body) return store_failed(body.error());
  auto st = db(store.db.prepare("UPDATE recordings SET body = ?2, revision = ?3 WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  std::expected<void, std::string> b = st->bind(1, std::string_view(record.id));
  if (b) b = st->bind(2, std::string_view(*body));
  if (b) b = st->bind(3, revision);
  if (!b) return store_failed(b.error());
  if (auto r = st->run(); !r) return store_failed(r.error());
  if (auto r = tx->commit(); !r) return store_failed(r.error());
  return true;
}

std::expected<bool, std::string> save_recording(const Record& record) {
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  return update_recording(*store, record);
}

std::expected<bool, std::string> delete_recording(std::string_view id) {
  if (auto r = check_id(id); !r) return std::unexpected(r.error());
  auto gate = recorder_summary_lock().lock();
  if (!gate) return code("RECORDER_AI_FAILED");
  auto result = [&]() -> std::expected<bool, std::string> {
    auto store = open_recorder_store();
    if (!store) return std::unexpected(store.error());
    auto tx = db(history::WriteTransaction::begin(store->db));
    if (!tx) return std::unexpected(tx.error());
    auto del = db(store->db.prepare("DELETE FROM recordings WHERE id = ?1"));
    if (!del) return std::unexpected(del.error());
    if (auto b = del->bind(1, id); !b) return store_failed(b.error());
    if (auto r = del->run(); !r) return store_failed(r.error());
    const bool removed = store->db.changes() > 0;
    if (removed) {
      auto ins = db(store->db.prepare("INSERT INTO recorder_tombstones (id, purge_audio) VALUES (?1, 1)"));
      if (!ins) return std::unexpected(ins.error());
      if (auto b = ins->bind(1, id); !b) return store_failed(b.error());
      if (auto r = ins->run(); !r) return store_failed(r.error());
    }
    if (auto r = tx->commit(); !r) return store_failed(r.error());
    return removed;
  }();
  recorder_summary_signal().raise();
  return result;
}

// ---- settings rows ------------------------------------------------------------------------------

std::expected<RecorderSyncSettings, std::string> read_sync_settings(RecorderStore& store) {
  auto st = db(store.db.prepare(
      "SELECT folder, last_sync_at, error, identity FROM recorder_sync_settings WHERE singleton = 1"));
  if (!st) return std::unexpected(st.error());
  auto row = db(st->step());
  if (!row) return std::unexpected(row.error());
  RecorderSyncSettings out;
  if (!*row) return out;
  out.folder = optional_text(*st, 0);
  if (st->column_type(1) != history::ColumnType::Null) out.last_sync_at = st->column_int(1);
  out.error = optional_text(*st, 2);
  if (auto identity = optional_text(*st, 3)) {
    auto n = json::parse_text(*identity);
    out.identity = n && n->is_object();
  }
  return out;
}

std::expected<void, std::string> write_sync_settings(RecorderStore& store, const RecorderSyncSettings& settings) {
  // One statement; still in a write transaction of its own, as every write of the store.
  auto tx = db(history::WriteTransaction::begin(store.db));
  if (!tx) return std::unexpected(tx.error());
  if (!settings.folder) {
    if (auto r = store.db.exec("DELETE FROM recorder_sync_settings WHERE singleton = 1"); !r)
      return store_failed(r.error());
    if (auto r = tx->commit(); !r) return store_failed(r.error());
    return {};
  }
  auto st = db(store.db.prepare(
      "INSERT INTO recorder_sync_settings (singleton, folder, last_sync_at, error, identity) VALUES (1, ?1, ?2, ?3, ?4) "
      "ON CONFLICT (singleton) DO UPDATE SET folder = excluded.folder, "
      "last_sync_at = excluded.last_sync_at, error = excluded.error, identity = excluded.identity"));
  if (!st) return std::unexpected(st.error());
  std::expected<void, std::string> b = st->bind(1, std::string_view(*settings.folder));
  if (b) b = settings.last_sync_at ? st->bind(2, *settings.last_sync_at) : st->bind_null(2);
  if (b) b = st->bind(3, settings.error);
  if (b) b = settings.identity ? st->bind(4, std::string_view("{}")) : st->bind_null(4);
  if (!b) return store_failed(b.error());
  if (auto r = st->run(); !r) return store_failed(r.error());
  if (auto r = tx->commit(); !r) return store_failed(r.error());
  return {};
}

std::expected<std::optional<std::pair<std::string, std::string>>, std::string> read_auto_summary(
    RecorderStore& store) {
  auto st = db(store.db.prepare("SELECT generation, destination FROM recorder_auto_summary WHERE singleton = 1"));
  if (!st) return std::unexpected(st.error());
  auto row = db(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return std::pair{text_of(*st, 0), text_of(*st, 1)};
}

// ---- time ---------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> format_local_hhmm(
    const std::vector<std::pair<std::string, std::int64_t>>& items) {
  // The calendar the times are held to: years -262143 to 262142.
  constexpr long kMinYear = -262143, kMaxYear = 262142;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items.size());
  tzset();  // the zone as TZ names it now
  for (const auto& [text, ms] : items) {
    std::string hhmm = "--:--";
    std::int64_t secs = ms / 1000;
    if (ms % 1000 < 0) secs -= 1;  // towards the past, as for the milliseconds
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&t, &tm) != nullptr) {
      const long year = static_cast<long>(tm.tm_year) + 1900;
      char buf[8];
      if (year >= kMinYear && year <= kMaxYear && std::strftime(buf, sizeof buf, "%H:%M", &tm) == 5) hhmm = buf;
    }
    out.emplace_back(std::move(hhmm), text);
  }
  return out;
}

// ---- recovery -----------------------------------------------------------------------------------

std::expected<std::size_t, std::string> recover_interrupted_recordings() {
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> ids;
  {
    auto st = db(store->db.prepare("SELECT id FROM recordings"));
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = db(st->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ids.push_back(text_of(*st, 0));
    }
  }
  std::size_t changed = 0;
  for (const auto& id : ids) {
    if (!is_recording_id(id)) continue;
    auto got = get_recording_with_revision(*store, id);
    if (!got || !*got) continue;  // an unreadable row stays as it is
    const Record& old = (*got)->first;
    if (old.status != RecordStatus::Transcribing && old.status != RecordStatus::Summarizing) continue;
    Record next = old;
    next.status = RecordStatus::Failed;
    next.error = "RECORDER_INTERRUPTED";
    auto r = update_recording(*store, next, &old);
    if (r && *r) ++changed;
  }
  return changed;
}

void recover_interrupted_recordings_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto log = config::log_target("pelzan::recorder");
    auto r = recover_interrupted_recordings();
    if (!r)
      log->warn("[Recorder] recovery of interrupted recordings failed: {}", r.error());
    else if (*r > 0)
      log->info("[Recorder] {} interrupted recordings marked failed", *r);
  });
}

// ---- the summary gate ---------------------------------------------------------------------------

core::Poisonable<bool>& recorder_summary_lock() {
  static core::Poisonable<bool> lock{false};
  return lock;
}

void SummarySignal::raise() {
  {
    std::lock_guard g(mutex_);
    ++version_;
  }
  cv_.notify_all();
}

std::uint64_t SummarySignal::version() const {
  std::lock_guard g(mutex_);
  return version_;
}

std::uint64_t SummarySignal::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  cv_.wait_for(g, timeout, [&] { return version_ != seen; });
  return version_;
}

void SummarySignal::poke() {
  {
    std::lock_guard g(mutex_);
    ++pokes_;
  }
  cv_.notify_all();
}

std::uint64_t SummarySignal::pokes() const {
  std::lock_guard g(mutex_);
  return pokes_;
}

void SummarySignal::wait_for_change_or_poke(std::uint64_t seen, std::uint64_t seen_pokes,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  cv_.wait_for(g, timeout, [&] { return version_ != seen || pokes_ != seen_pokes; });
}

SummarySignal& recorder_summary_signal() {
  static SummarySignal signal;
  return signal;
}

}  // namespace pelzan::recorder
