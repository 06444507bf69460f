// Opening history.db: the connection settings, the schema batches, the upgrade of older
// files and the sync's account reconciliation.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "history/internal.hpp"

namespace pelzan::history {
namespace {

constexpr int kBusyTimeoutMs = 5000;
namespace fs = std::filesystem;

constexpr std::string_view kMainSchema = R"sql(
CREATE TABLE IF NOT EXISTS history (
  id TEXT PRIMARY KEY,
  timestamp INTEGER NOT NULL,
  content TEXT NOT NULL,
  duration INTEGER NOT NULL,
  word_count INTEGER NOT NULL,
  raw_content TEXT
);
CREATE INDEX IF NOT EXISTS idx_history_timestamp ON history(timestamp DESC);
CREATE TABLE IF NOT EXISTS stats (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS day_diary (
  date TEXT PRIMARY KEY,
  summary TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// The version of the table `history` that the search keeps in memory: a random generation for
// each new file and a counter that every change of a row moves, whichever connection or
// process makes it. Each move also logs the rowid it concerns under the counter's new value
// (an edit logs the row before and after), so that the search can bring its texts up to date
// from the rows named since it last read them; the log keeps the last 1024 entries, and a
// search that finds its part of the log gone reads every row again. The
// triggers of older files, which moved the counter alone, are replaced (the new ones are in
// place before the old ones go, so no change goes uncounted meanwhile).
constexpr std::string_view kSearchVersionSchema = R"sql(
CREATE TABLE IF NOT EXISTS history_search_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation TEXT NOT NULL,
  counter INTEGER NOT NULL
);
INSERT INTO history_search_version (id, generation, counter)
  SELECT 1, lower(hex(randomblob(16))), 0 WHERE NOT EXISTS (SELECT 1 FROM history_search_version);
CREATE TABLE IF NOT EXISTS history_search_log (
  counter INTEGER PRIMARY KEY,
  row INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS history_search_log_after_insert AFTER INSERT ON history BEGIN
  UPDATE history_search_version SET counter = counter + 1 WHERE id = 1;
  INSERT INTO history_search_log (counter, row) SELECT counter, new.rowid FROM history_search_version WHERE id = 1;
  DELETE FROM history_search_log WHERE counter <= (SELECT counter FROM history_search_version WHERE id = 1) - 1024;
END;
CREATE TRIGGER IF NOT EXISTS history_search_log_after_update AFTER UPDATE ON history BEGIN
  UPDATE history_search_version SET counter = counter + 1 WHERE id = 1;
  INSERT INTO history_search_log (counter, row) SELECT counter, old.rowid FROM history_search_version WHERE id = 1;
  UPDATE history_search_version SET counter = counter + 1 WHERE id = 1;
  INSERT INTO history_search_log (counter, row) SELECT counter, new.rowid FROM history_search_version WHERE id = 1;
  DELETE FROM history_search_log WHERE counter <= (SELECT counter FROM history_search_version WHERE id = 1) - 1024;
END;
CREATE TRIGGER IF NOT EXISTS history_search_log_after_delete AFTER DELETE ON history BEGIN
  UPDATE history_search_version SET counter = counter + 1 WHERE id = 1;
  INSERT INTO history_search_log (counter, row) SELECT counter, old.rowid FROM history_search_version WHERE id = 1;
  DELETE FROM history_search_log WHERE counter <= (SELECT counter FROM history_search_version WHERE id = 1) - 1024;
END;
DROP TRIGGER IF EXISTS history_search_after_insert;
DROP TRIGGER IF EXISTS history_search_after_update;
DROP TRIGGER IF EXISTS history_search_after_delete;
)sql";

constexpr std::string_view kSyncSchema = R"sql(
CREATE TABLE IF NOT EXISTS history_sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS history_sync_outbox (
  id TEXT PRIMARY KEY,
  generation TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),
  ver INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS history_sync_rows (
  id TEXT PRIMARY KEY,
  generation TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('local', 'remote'))
);
)sql";


// The columns the program reads and writes in each of its tables. A table of one of these
// names without them (or an object of the name that is not a table) is a schema this program
// cannot bring up to date; raw_content is not listed, the upgrade below adds it.
struct TableColumns {
  std::string_view table;
  std::array<std::string_view, 5> columns;  // empty names are not used
};
constexpr TableColumns kTables[] = {
    {"history", {"id", "timestamp", "content", "duration", "word_count"}},
    {"stats", {"key", "value"}},
    {"day_diary", {"date", "summary", "fingerprint", "created_at"}},
    {"history_sync_state", {"key", "value"}},
    {"history_sync_outbox", {"id", "generation", "op", "ver"}},
    {"history_sync_rows", {"id", "generation", "origin"}},
    {"history_search_version", {"id", "generation", "counter"}},
    {"history_search_log", {"counter", "row"}},
    {"history_audio", {"history_id", "wav", "duration_ms", "created_at"}},
    {"history_audio_prefs", {"key", "value"}},
};

// Why an open failed, and whether the file itself is what cannot be used.
struct OpenFailure {
  std::string text;       // the open's error text
  bool damaged = false;   // not a database, damaged, or a schema that cannot be brought up to date
  bool unusable = false;  // what is at the path cannot be opened at all (left alone)
};

std::unexpected<OpenFailure> failed(std::string text, bool damaged, bool unusable = false) {
  return std::unexpected(OpenFailure{std::move(text), damaged, unusable});
}

// The result codes that say the file itself cannot be opened (rather than being busy, full or
// damaged).
bool is_cannot_open_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_AUTH;
}

// Why what is at `file` is no database file SQLite should open: a folder, or a device, FIFO or
// socket (SQLite would read a device as an empty database and lose every write to it). A
// missing file, or one that stat cannot see, is left to SQLite.
std::optional<std::string> not_a_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format("{} is {}", file.string(), S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
}

// Files checked whole in this run, the set-aside lock and the flag that a connection met damage.
struct Guard {
  std::mutex mutex;  // one set-aside at a time, and the checked set
  std::set<fs::path> checked;
  std::set<fs::path> refusal_logged;  // damaged files that could not be moved aside
  std::set<fs::path> unusable_told;   // files that could not be opened, told once per run
  std::atomic<bool> damage_seen{false};
  std::atomic<bool> read_only_logged{false};
  std::optional<SetAsideNotice> notice;
  std::optional<UnusableNotice> unusable;
};

Guard& guard() {
  static Guard g;
  return g;
}

// What sqlite_master says about the program's tables, before anything is written: an object
// of one of their names that is not a table, or lacks a column the program uses.
std::expected<void, OpenFailure> check_tables(Connection& db) {
  auto q = db.prepare(
      "SELECT m.name, m.type, p.name FROM sqlite_master AS m LEFT JOIN pragma_table_info(m.name) AS p "
      "WHERE m.name IN ('history', 'stats', 'day_diary', 'history_sync_state', 'history_sync_outbox', "
      "'history_sync_rows', 'history_search_version', 'history_search_log', 'history_audio', "
      "'history_audio_prefs')");
  if (!q)
    return failed("Failed to init database schema: " + q.error(), is_damage_code(db.error_code()),
                  is_cannot_open_code(db.error_code()));
  std::map<std::string, std::pair<std::string, std::set<std::string>>> found;  // name -> type, columns
  for (;;) {
    auto row = q->step();
    if (!row)
      return failed("Failed to init database schema: " + row.error(), is_damage_code(db.error_code()),
                    is_cannot_open_code(db.error_code()));
    if (!*row) break;
    auto& entry = found[std::string(q->column_text(0))];
    entry.first = std::string(q->column_text(1));
    if (q->column_type(2) != ColumnType::Null) entry.second.insert(std::string(q->column_text(2)));
  }
  for (const auto& t : kTables) {
    auto it = found.find(std::string(t.table));
    if (it == found.end()) continue;
    if (it->second.first != "table")
      return failed(fmt::format("Failed to init database schema: {} is a {}, not a table", t.table, it->second.first),
                    true);
    for (auto column : t.columns)
      if (!column.empty() && !it->second.second.contains(std::string(column)))
        return failed(fmt::format("Failed to init database schema: table {} has no column {}", t.table, column), true);
  }
  return {};
}

// Reads every page (the first open of a file in this run, and after a connection met damage).
std::expected<void, OpenFailure> check_pages(Connection& db) {
  auto q = db.prepare("PRAGMA quick_check(1)");
  if (!q) return failed("Failed to init database schema: " + q.error(), is_damage_code(db.error_code()));
  auto row = q->step();
  if (!row) return failed("Failed to init database schema: " + row.error(), is_damage_code(db.error_code()));
  if (*row && q->column_text(0) != "ok")
    return failed(fmt::format("Failed to init database schema: database disk image is malformed ({})",
                              q->column_text(0)),
                  true);
  return {};
}

// A schema batch: a failure that says the file is damaged, or SQLite's plain SQL error (a
// conflicting object that the checks above did not name), counts as a file that cannot be used.
std::expected<void, OpenFailure> run_batch(Connection& db, std::string_view sql, std::string_view what) {
  if (auto r = db.exec(sql); !r) {
    const int code = db.error_code();
    return failed(std::string(what) + r.error(), is_damage_code(code) || (code & 0xff) == SQLITE_ERROR);
  }
  return {};
}

std::string write_refusal(const fs::path& file) {
  if (::access(file.c_str(), W_OK) == 0) return "the file is read-only";
  const int err = errno;
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::expected<Connection, OpenFailure> open_once(const fs::path& file, bool check_whole, SyncQueue& sync,
                                                 const std::function<void()>& sync_changed) {
  // The token first: a reset that holds the database refuses before the file is touched.
  auto token = detail::take_connection_token();
  if (!token) return failed("Failed to open database: " + token.error(), false);
  if (auto why = not_a_file(file)) return failed("Failed to open database: " + *why, false, true);
  auto opened = Connection::open(file, kBusyTimeoutMs);
  if (!opened) return failed("Failed to open database: " + opened.error(), false, true);
  Connection db = std::move(*opened);
  db.hold_until_closed(std::move(*token));
  db.watch_damage(&guard().damage_seen);
  // Every commit reaches the disk before it is reported (the library's default here, stated
  // so that no build default can weaken it).
  (void)db.exec("PRAGMA synchronous = FULL");

  // Nothing is written before the file has been found usable, so a file set aside keeps the
  // bytes it had.
  if (auto r = check_tables(db); !r) return std::unexpected(r.error());
  if (check_whole) {
    if (auto r = check_pages(db); !r) return std::unexpected(r.error());
  }

  if (db.read_only()) {
    // The schema is left as it is: reads work, and every write answers the database's error.
    if (!guard().read_only_logged.exchange(true))
      detail::history_log().warn("{} cannot be written ({}); it is opened read-only, and changes fail until it can be",
                                 file.string(), write_refusal(file));
  } else {
    if (auto r = run_batch(db, kMainSchema, "Failed to init database schema: "); !r) return std::unexpected(r.error());
    if (auto r = run_batch(db, kSyncSchema, "Failed to init history sync schema: "); !r)
      return std::unexpected(r.error());

    if (auto r = db.exec("ALTER TABLE history ADD COLUMN raw_content TEXT"); r) {
      detail::history_log().info("Added raw_content column to history table");
    } else if (r.error().find("duplicate column name") != std::string::npos) {
      detail::history_log().info("raw_content column already exists");
    } else {
      detail::history_log().warn("Failed to add raw_content column: {}", r.error());
    }
    if (auto r = run_batch(db, kSearchVersionSchema, "Failed to init history search schema: "); !r)
      return std::unexpected(r.error());
  }
  detail::history_log().info("Database schema initialized");

  auto removed = sync.reconcile_sync_account(db, sync.current_sync_account());
  if (!removed) return failed(removed.error(), false);
  if (*removed && sync_changed) {
    try {
      sync_changed();
    } catch (...) {
      // A failed emit is not the open's failure.
    }
  }
  return db;
}

constexpr auto& kCompanions = core::kDatabaseCompanions;

// The damaged file and its companions go aside together (a journal left behind would be
// applied to the new file). Answers the new name of the file.
std::expected<fs::path, std::string> set_aside(const fs::path& file) {
  auto kept = core::set_aside_damaged_file(file, services().clock->wall_now());
  if (!kept) return std::unexpected(kept.error());
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (auto suffix : kCompanions) {
    fs::path from = file;
    from += std::string(suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::path to = *kept;
    to += std::string(suffix);
    if (const int err = core::rename_no_replace(from, to); err != 0) {
      // Everything back where it was: the file stays refused rather than half moved.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)core::rename_no_replace(it->second, it->first);
      (void)core::rename_no_replace(*kept, file);
      return std::unexpected(fmt::format("{}: {} (os error {})", from.string(), std::strerror(err), err));
    }
    moved.emplace_back(std::move(from), std::move(to));
  }
  (void)core::sync_folder(file.parent_path());
  return *kept;
}

}  // namespace

std::expected<std::filesystem::path, std::string> history_db_path() {
  auto dir = config::user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "history.db";
}

namespace {

// The first time in this run that `file` could not be opened, the user's notice waits (unless
// `tell_user` is false: the user is told of the cause another way).
void note_unusable(const fs::path& file, const std::string& error, bool tell_user = true) {
  Guard& g = guard();
  {
    std::lock_guard lock(g.mutex);
    if (!g.unusable_told.insert(file).second) return;
    if (tell_user) g.unusable = UnusableNotice{file, error};
  }
  detail::history_log().error("{} cannot be opened ({}); it is left as it is and no dictation is recorded until it can be",
                              file.string(), error);
  if (!tell_user) return;
  if (const auto hook = services().unusable) {
    try {
      hook();
    } catch (...) {
      // Telling the user is not the open's concern; the notice stays for later.
    }
  }
}

// Another account's file at history.db or at one of its journal names, or a link to one, is
// never opened: SQLite would read it and write the user's dictations into it. Before anything
// is opened each is moved aside under the damaged name (a link itself is moved, so what it
// leads to is never touched): history.db with its companions, after which a new database is
// begun and the user told as for a damaged file, or a companion alone. The error when one
// could not be moved: the history cannot be opened then.
std::expected<void, std::string> set_aside_foreign_files(const fs::path& file) {
  auto companion = [&](std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
  };
  if (!core::foreign_database_file(file)) return {};

  Guard& g = guard();
  std::unique_lock lock(g.mutex);
  // Looked at again: another open may have moved them meanwhile.
  if (auto cause = core::foreign_file_cause(file)) {
    auto kept = set_aside(file);
    if (!kept)
      return std::unexpected(
          fmt::format("{} is {}, which could not be moved aside: {}", file.string(), *cause, kept.error()));
    detail::history_log().warn(
        "{} is {}, which is never read or written; moved it aside as {} and began a new history database",
        file.string(), *cause, kept->string());
    g.notice = SetAsideNotice{file, *kept, *cause};
    g.checked.erase(file);
    lock.unlock();
    if (const auto hook = services().set_aside) {
      try {
        hook();
      } catch (...) {
        // Telling the user is not the open's concern; the notice stays for later.
      }
    }
    return {};
  }
  for (auto suffix : kCompanions) {
    const fs::path path = companion(suffix);
    auto cause = core::foreign_file_cause(path);
    if (!cause) continue;
    auto kept = core::set_aside_damaged_file(path, services().clock->wall_now());
    if (!kept)
      return std::unexpected(
          fmt::format("{} is {}, which could not be moved aside: {}", path.string(), *cause, kept.error()));
    detail::history_log().warn(
        "{} is {}, which is never read or written; moved it aside as {} and opened {} without it", path.string(),
        *cause, kept->string(), file.string());
  }
  return {};
}

}  // namespace

std::expected<Connection, std::string> open_history_db() {
  auto path = history_db_path();
  if (!path) {
    // The folder of the data cannot be used: nothing is recorded. The log says so once; the user
    // is told of the folder itself (what stands there, what does not work) by the folder's notice.
    std::string error = "Failed to open database: " + path.error();
    if (auto local = config::local_data_dir()) note_unusable(*local / "User Data" / "history.db", error, false);
    return std::unexpected(std::move(error));
  }
  const Services s = services();
  return open_history_db_at(*path, *s.sync, s.sync_changed);
}

std::expected<Connection, std::string> open_history_db_at(const std::filesystem::path& file, SyncQueue& sync,
                                                          const std::function<void()>& sync_changed) {
  if (auto moved = set_aside_foreign_files(file); !moved) {
    note_unusable(file, moved.error());
    return std::unexpected("Failed to open database: " + moved.error());
  }
  Guard& g = guard();
  bool check_whole = g.damage_seen.load();
  if (!check_whole) {
    std::lock_guard lock(g.mutex);
    check_whole = !g.checked.contains(file);
  }
  auto first = open_once(file, check_whole, sync, sync_changed);
  if (first) {
    if (check_whole) {
      std::lock_guard lock(g.mutex);
      g.checked.insert(file);
      g.damage_seen.store(false);
    }
    return std::move(*first);
  }
  if (!first.error().damaged) {
    if (first.error().unusable) note_unusable(file, first.error().text);
    return std::unexpected(first.error().text);
  }

  // One set-aside at a time: a second caller finds the new file, which it uses as it is.
  std::unique_lock lock(g.mutex);
  auto again = open_once(file, true, sync, sync_changed);
  if (again) {
    g.checked.insert(file);
    g.damage_seen.store(false);
    return std::move(*again);
  }
  if (!again.error().damaged) return std::unexpected(again.error().text);
  const std::string why = again.error().text;
  auto kept = set_aside(file);
  if (!kept) {
    if (g.refusal_logged.insert(file).second)
      detail::history_log().error("{} cannot be used ({}) and could not be moved aside: {}; it is left as it is",
                                  file.string(), why, kept.error());
    return std::unexpected(why);
  }
  detail::history_log().warn("{} cannot be used ({}); kept it as {} and began a new history database", file.string(),
                             why, kept->string());
  g.notice = SetAsideNotice{file, *kept, why};
  g.checked.insert(file);
  g.damage_seen.store(false);
  lock.unlock();
  if (const auto hook = services().set_aside) {
    try {
      hook();
    } catch (...) {
      // Telling the user is not the open's concern; the notice stays for later.
    }
  }
  auto fresh = open_once(file, false, sync, sync_changed);
  if (!fresh) return std::unexpected(fresh.error().text);
  return std::move(*fresh);
}

void reset_history_file_checks_for_tests() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  g.checked.clear();
  g.refusal_logged.clear();
  g.unusable_told.clear();
  g.damage_seen.store(false);
}

std::optional<SetAsideNotice> take_set_aside_notice() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  return std::exchange(g.notice, std::nullopt);
}

std::optional<UnusableNotice> take_unusable_notice() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  return std::exchange(g.unusable, std::nullopt);
}

}  // namespace pelzan::history
