// The front-end commands of the history, step by step, on the operations of records.cpp,
// retention.cpp and audio_store.cpp. Each opens its own connection and drops it before it
// answers; each write runs in one "BEGIN IMMEDIATE" transaction that rolls back on any
// failure, so a change and its sync entry are written or discarded together.
#include "history/commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "core/data_file.hpp"
#include "core/files.hpp"
#include "history/internal.hpp"

namespace pelzan::history {

using detail::history_audio_log;
using detail::history_log;

// ---- records ----------------------------------------------------------------------------------

Answer<HistoryRecord> add_history_record(const NewHistoryRecord& in) {
  history_log().info("Adding history record: {} words, {} seconds, timestamp {}, has_raw_content: {}", in.word_count,
                     in.duration, in.timestamp, in.raw_content.has_value());
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  const Services s = services();
  const auto account = s.sync->current_sync_account();
  const HistoryRecord record{make_record_id(in.timestamp, s.clock->wall_now()), in.timestamp, in.content,
                             in.duration, in.word_count, in.raw_content};

  auto tx = WriteTransaction::begin(*db);
  if (!tx) return std::unexpected("Failed to start transaction: " + tx.error());
  auto insert = db->prepare(detail::kInsertRecordSql);
  if (!insert) return std::unexpected("Failed to insert record: " + insert.error());
  if (auto r = detail::insert_record(*insert, record); !r) return std::unexpected("Failed to insert record: " + r.error());
  auto queued = s.sync->queue_history_upsert(*db, record.id, account);
  if (!queued) return std::unexpected(queued.error());
  if (auto c = tx->commit(); !c) return std::unexpected("Failed to commit transaction: " + c.error());
  if (*queued) s.sync->wake_history_sync();

  if (auto pruned = apply_history_retention(*db); !pruned)
    history_log().warn("History retention cleanup failed: {}", pruned.error());
  history_log().info("History record added successfully");
  return record;
}

Answer<std::vector<HistoryRecord>> load_history() { return load_history_paged(1, 100); }

Answer<void> save_history(const std::vector<HistoryRecord>& history) {
  history_log().info("Saving {} history records (replacing all)", history.size());
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto tx = WriteTransaction::begin(*db);
  if (!tx) return std::unexpected("Failed to start transaction: " + tx.error());
  if (auto r = db->exec("DELETE FROM history; DELETE FROM day_diary;"); !r)
    return std::unexpected("Failed to clear history: " + r.error());
  auto insert = db->prepare(detail::kInsertRecordSql);
  if (!insert) return std::unexpected("Failed to insert record: " + insert.error());
  for (const auto& record : history) {
    if (auto r = detail::insert_record(*insert, record); !r)
      return std::unexpected("Failed to insert record: " + r.error());
  }
  if (auto r = services().sync->prune_orphan_sync_rows(*db); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected("Failed to commit transaction: " + c.error());
  history_log().info("History saved successfully");
  return {};
}

Answer<void> delete_history_record(const std::string& id) {
  history_log().info("Deleting history record: {}", id);
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  const Services s = services();
  auto tx = WriteTransaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  auto queued = s.sync->queue_history_delete(*db, id);
  if (!queued) return std::unexpected(queued.error());
  auto deleted = delete_history_row(*db, id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  if (*queued) s.sync->wake_history_sync();
  if (*deleted > 0)
    history_log().info("History record deleted successfully");
  else
    history_log().warn("History record not found: {}", id);
  return {};
}

Answer<void> clear_history() {
  history_log().info("Clearing all history records");
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  const Services s = services();
  auto tx = WriteTransaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db->exec("DELETE FROM history"); !r) return std::unexpected("Failed to clear history: " + r.error());
  if (auto r = db->exec("DELETE FROM day_diary"); !r)
    return std::unexpected("Failed to clear day diaries: " + r.error());
  auto queued = s.sync->queue_history_clear(*db, s.sync->current_sync_account());
  if (!queued) return std::unexpected(queued.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  if (*queued) s.sync->wake_history_sync();
  history_log().info("All history records cleared");
  return {};
}

// ---- retention and statistics -------------------------------------------------------------------

Answer<records::HistoryRetentionResult> get_history_retention() {
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto days = read_history_retention_days(*db);
  if (!days) return std::unexpected(days.error());
  return records::HistoryRetentionResult{*days, 0};
}

Answer<records::HistoryRetentionResult> set_history_retention(std::optional<std::uint32_t> days) {
  if (days == 0u) days.reset();
  if (days && !detail::allowed_retention_days(*days)) return std::unexpected("HISTORY_RETENTION_INVALID");
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());

  const std::string value = days ? std::to_string(*days) : std::string();
  auto stmt = days ? db->prepare("INSERT OR REPLACE INTO stats (key, value) VALUES (?1, ?2)")
                   : db->prepare("DELETE FROM stats WHERE key = ?1");
  if (!stmt) return std::unexpected("Failed to save history retention: " + stmt.error());
  auto bound = stmt->bind(1, detail::kRetentionKey);
  if (bound && days) bound = stmt->bind(2, std::string_view(value));
  if (!bound) return std::unexpected("Failed to save history retention: " + bound.error());
  if (auto r = stmt->run(); !r) return std::unexpected("Failed to save history retention: " + r.error());

  auto removed = apply_history_retention(*db);
  if (!removed) return std::unexpected(removed.error());
  history_log().info("History retention set to {} days, removed {}",
                     days ? fmt::format("Some({})", *days) : std::string("None"), *removed);
  return records::HistoryRetentionResult{days, *removed};
}

Answer<std::uint64_t> preview_history_retention(std::optional<std::uint32_t> days) {
  if (!days || *days == 0) return 0;
  if (!detail::allowed_retention_days(*days)) return std::unexpected("HISTORY_RETENTION_INVALID");
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto n = detail::count_records_before(*db, detail::cutoff_for(*days));
  if (!n) return std::unexpected("Failed to count old history: " + n.error());
  return *n;
}

Answer<HistoryStats> get_full_stats() {
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  if (auto pruned = apply_history_retention(*db); !pruned)
    history_log().warn("History retention cleanup failed: {}", pruned.error());
  return query_history_stats(*db);
}

Answer<HistoryStats> rebuild_stats() {
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  return query_history_stats(*db);
}

Answer<std::uint64_t> get_history_count() {
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto n = detail::count_records(*db);
  if (!n) return std::unexpected("Failed to count history: " + n.error());
  return *n;
}

Answer<records::ArchiveStats> get_archive_stats() {
  auto n = get_history_count();
  if (!n) return std::unexpected(n.error());
  return records::ArchiveStats{1, *n};
}

Answer<std::vector<DailyActivity>> get_daily_activity(std::optional<std::uint32_t> days) {
  const std::int64_t window = std::clamp<std::int64_t>(days.value_or(210), 1, 730);
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  const std::int64_t since = detail::unix_millis(services().clock->wall_now()) - window * detail::kDayMs;

  auto q = db->prepare(
      "SELECT DATE(timestamp/1000, 'unixepoch', 'localtime') AS d, COUNT(*), COALESCE(SUM(word_count), 0) "
      "FROM history WHERE timestamp >= ?1 GROUP BY d ORDER BY d ASC");
  if (!q) return std::unexpected("Failed to query daily activity: " + q.error());
  if (auto b = q->bind(1, since); !b) return std::unexpected("Failed to query daily activity: " + b.error());

  std::vector<DailyActivity> out;
  for (;;) {
    auto row = q->step();
    if (!row || !*row) break;  // a failure while stepping ends the list
    if (q->column_type(0) != ColumnType::Text || q->column_type(1) != ColumnType::Integer ||
        q->column_type(2) != ColumnType::Integer || q->column_int(1) < 0 || q->column_int(2) < 0)
      continue;
    out.push_back(DailyActivity{std::string(q->column_text(0)), static_cast<std::uint64_t>(q->column_int(1)),
                                static_cast<std::uint64_t>(q->column_int(2))});
  }
  return out;
}

// ---- kept audio -------------------------------------------------------------------------------

Answer<bool> attach_history_audio(const std::string& history_id, std::optional<std::uint64_t> ticket) {
  if (!ticket) return false;
  // From here on the samples belong to this command: every exit that does not store them
  // discards them.
  auto samples = services().tap->take_pending(*ticket, detail::kTicketMaxAge);
  if (!samples) return false;
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  auto enabled = detail::read_audio_history_pref(*db);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return false;
  auto exists = detail::history_record_exists(*db, history_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists || samples->empty()) return false;

  auto wav = build_history_wav(*samples);
  if (!wav) return std::unexpected(wav.error());
  const auto duration_ms = static_cast<std::int64_t>(samples->size() * 1000 / detail::kSampleRate);
  const std::int64_t created_at = detail::unix_millis(services().clock->wall_now());

  auto insert = db->prepare(
      "INSERT OR REPLACE INTO history_audio (history_id, wav, duration_ms, created_at, retry_text) "
      "VALUES (?1, ?2, ?3, ?4, NULL)");
  if (!insert) return std::unexpected(insert.error());
  auto bound = insert->bind(1, std::string_view(history_id));
  if (bound) bound = insert->bind_blob(2, *wav);
  if (bound) bound = insert->bind(3, duration_ms);
  if (bound) bound = insert->bind(4, created_at);
  if (!bound) return std::unexpected(bound.error());
  if (auto r = insert->run(); !r) return std::unexpected(r.error());
  history_audio_log().info("Recording kept for history {} ({} samples)", history_id, samples->size());
  return true;
}

Answer<std::vector<std::uint8_t>> get_history_audio(const std::string& history_id) {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  return read_history_audio_wav(*db, history_id);
}

Answer<std::vector<HistoryAudioItem>> list_history_audio() {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  auto q = db->prepare("SELECT history_id, duration_ms, retry_text FROM history_audio");
  if (!q) return std::unexpected(q.error());
  std::vector<HistoryAudioItem> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    HistoryAudioItem item{std::string(q->column_text(0)), q->column_int(1), std::nullopt};
    if (q->column_type(2) != ColumnType::Null) item.retry_text = std::string(q->column_text(2));
    out.push_back(std::move(item));
  }
  return out;
}

Answer<void> delete_history_audio(const std::string& history_id) {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  auto q = db->prepare("DELETE FROM history_audio WHERE history_id = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, std::string_view(history_id)); !b) return std::unexpected(b.error());
  if (auto r = q->run(); !r) return std::unexpected(r.error());
  return {};
}

Answer<records::AudioHistoryStatus> clear_audio_history() {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  if (auto r = db->exec("DELETE FROM history_audio"); !r) return std::unexpected(r.error());
  if (auto r = db->exec("VACUUM"); !r) history_audio_log().warn("VACUUM after clearing recordings failed: {}", r.error());
  return detail::history_audio_status(*db);
}

Answer<std::string> export_history_audio(const std::string& history_id, const std::string& path) {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  auto wav = read_history_audio_wav(*db, history_id);
  if (!wav) return std::unexpected(wav.error());

  const std::filesystem::path target = detail::export_target(path);
  // Never written through another account's link or into another account's file.
  auto opened = core::open_export_file(target);
  if (!opened) {
    const core::DataFileFailure& f = opened.error();
    if (f.step == core::DataFileFailure::Step::Open)
      return std::unexpected(std::string("Failed to export recording: ") + std::strerror(f.error));
    return std::unexpected(
        fmt::format("Failed to export recording: {} is {}; nothing was written there", target.string(), f.text()));
  }
  if (const int err = core::write_all(opened->fd(), std::string_view(reinterpret_cast<const char*>(wav->data()),
                                                                      wav->size()));
      err != 0)
    return std::unexpected(std::string("Failed to export recording: ") + std::strerror(err));
  if (::close(opened->release()) != 0)
    return std::unexpected(std::string("Failed to export recording: ") + std::strerror(errno));
  return target.string();
}

Answer<records::AudioHistoryStatus> set_audio_history_enabled(bool enabled) {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  if (auto r = detail::write_audio_history_pref(*db, enabled); !r) return std::unexpected(r.error());
  detail::store_audio_history_flag(enabled);
  if (!enabled) services().tap->reset();
  history_audio_log().info("Recording history storage {}", enabled ? "on" : "off");
  return detail::history_audio_status(*db);
}

Answer<records::AudioHistoryStatus> get_audio_history_status() {
  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  return detail::history_audio_status(*db);
}

}  // namespace pelzan::history
