// Opening history.db: the connection settings, the schema batches, the upgrade of older
// files and the sync's account reconciliation.
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "history/internal.hpp"

namespace pelzan::history {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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

}  // namespace

std::expected<std::filesystem::path, std::string> history_db_path() {
  auto dir = config::user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "history.db";
}

std::expected<Connection, std::string> open_history_db() {
  auto path = history_db_path();
  if (!path) return std::unexpected(path.error());
  const Services s = services();
  return open_history_db_at(*path, *s.sync, s.sync_changed);
}

std::expected<Connection, std::string> open_history_db_at(const std::filesystem::path& file, SyncQueue& sync,
                                                          const std::function<void()>& sync_changed) {
  const auto* path = &file;

  // The token first: a reset that holds the database refuses before the file is touched.
  auto token = detail::take_connection_token();
  if (!token) return std::unexpected("Failed to open database: " + token.error());
  auto opened = Connection::open(*path, kBusyTimeoutMs);
  if (!opened) return std::unexpected("Failed to open database: " + opened.error());
  Connection db = std::move(*opened);
  db.hold_until_closed(std::move(*token));
  // Every commit reaches the disk before it is reported (the library's default here, stated
  // so that no build default can weaken it).
  (void)db.exec("PRAGMA synchronous = FULL");

  // SQLite refuses a file that is not a database ("file is not a database") without writing
  // to it, so a foreign or damaged file at this path is left as it is.
  if (auto r = db.exec(kMainSchema); !r) return std::unexpected("Failed to init database schema: " + r.error());
  if (auto r = db.exec(kSyncSchema); !r) return std::unexpected("Failed to init history sync schema: " + r.error());

  if (auto r = db.exec("ALTER TABLE history ADD COLUMN raw_content TEXT"); r) {
    detail::history_log().info("Added raw_content column to history table");
  } else if (r.error().find("duplicate column name") != std::string::npos) {
    detail::history_log().info("raw_content column already exists");
  } else {
    detail::history_log().warn("Failed to add raw_content column: {}", r.error());
  }
  if (auto r = db.exec(kSearchVersionSchema); !r)
    return std::unexpected("Failed to init history search schema: " + r.error());
  detail::history_log().info("Database schema initialized");

  auto removed = sync.reconcile_sync_account(db, sync.current_sync_account());
  if (!removed) return std::unexpected(removed.error());
  if (*removed && sync_changed) {
    try {
      sync_changed();
    } catch (...) {
      // A failed emit is not the open's failure.
    }
  }
  return db;
}

}  // namespace pelzan::history
