// The store side of the folder sync: the tombstones to clean up, and the merge rules of an
// entry or a deletion read from the sync folder.
#include "recorder/errors.hpp"
#include "recorder/sync.hpp"

namespace pelzan::recorder {

std::expected<std::vector<std::pair<std::string, bool>>, std::string> list_tombstones(RecorderStore& store) {
  auto st = db(store.db.prepare("SELECT id, purge_audio FROM recorder_tombstones"));
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, bool>> out;
  for (;;) {
    auto row = db(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace_back(std::string(st->column_text(0)), st->column_int(1) != 0);
  }
  return out;
}

std::expected<EntryOutcome, std::string> apply_remote_entry(RecorderStore& store, const Entry& entry,
                                                            std::string_view digest) {
  if (!is_recording_id(entry.id)) return std::unexpected(std::string("RECORDER_INVALID_ID"));
  auto tx = db(history::WriteTransaction::begin(store.db));
  if (!tx) return std::unexpected(tx.error());
  {
    auto st = db(store.db.prepare("SELECT EXISTS (SELECT 1 FROM recorder_tombstones WHERE id = ?1)"));
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, std::string_view(entry.id)); !b) return store_failed(b.error());
    auto row = db(st->step());
    if (!row) return std::unexpected(row.error());
    if (*row && st->column_int(0) != 0) return EntryOutcome::Kept;
  }
  auto local = get_recording_with_revision(store, entry.id);
  if (!local) return std::unexpected(local.error());
  Record next;
  next.id = entry.id;
  next.started_at = entry.started_at;
  next.duration_ms = entry.duration_ms;
  next.transcript = entry.transcript;
  next.summary = entry.summary;
  next.status = entry.status;
  if (*local) {
    const auto& [record, revision] = **local;
    if (in_progress(record.status)) return EntryOutcome::Busy;
    if (entry.revision < revision) return EntryOutcome::Kept;
    if (entry.revision == revision) {
      auto mine = encode_sync_file(entry_from_recording(record, revision));
      if (!mine) return std::unexpected(mine.error());
      // Byte order; a proper prefix is the smaller.
      if (std::string_view(mine->second) >= digest) return EntryOutcome::Kept;
    }
    next.audio_available = record.audio_available;
    if (record.status == entry.status) next.error = record.error;
  }
  auto body = recording_to_json(next);
  if (!body) return std::unexpected(body.error());
  auto st = db(store.db.prepare(
      "INSERT INTO recordings (id, body, revision) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (id) DO UPDATE SET body = excluded.body, revision = excluded.revision"));
  if (!st) return std::unexpected(st.error());
  std::expected<void, std::string> b = st->bind(1, std::string_view(entry.id));
  if (b) b = st->bind(2, std::string_view(*body));
  if (b) b = st->bind(3, entry.revision);
  if (b) b = st->run();
  if (!b) return store_failed(b.error());
  if (auto r = tx->commit(); !r) return store_failed(r.error());
  return EntryOutcome::Applied;
}

std::expected<TombstoneOutcome, std::string> apply_remote_tombstone(RecorderStore& store, std::string_view id) {
  auto gate = recorder_summary_lock().lock();
  if (!gate) return std::unexpected(std::string("RECORDER_AI_FAILED"));
  auto result = [&]() -> std::expected<TombstoneOutcome, std::string> {
    if (!is_recording_id(id)) return std::unexpected(std::string("RECORDER_INVALID_ID"));
    auto tx = db(history::WriteTransaction::begin(store.db));
    if (!tx) return std::unexpected(tx.error());
    auto local = get_recording_with_revision(store, id);
    if (!local) return std::unexpected(local.error());
    if (*local && static_cast<int>((*local)->first.status) <= static_cast<int>(RecordStatus::Transcribing))
      return TombstoneOutcome::Busy;
    const bool existed = local->has_value();
    auto ins = db(store.db.prepare("INSERT OR IGNORE INTO recorder_tombstones (id, purge_audio) VALUES (?1, ?2)"));
    if (!ins) return std::unexpected(ins.error());
    std::expected<void, std::string> b = ins->bind(1, id);
    if (b) b = ins->bind(2, std::int64_t{existed ? 1 : 0});
    if (b) b = ins->run();
    if (!b) return store_failed(b.error());
    auto del = db(store.db.prepare("DELETE FROM recordings WHERE id = ?1"));
    if (!del) return std::unexpected(del.error());
    b = del->bind(1, id);
    if (b) b = del->run();
    if (!b) return store_failed(b.error());
    if (auto r = tx->commit(); !r) return store_failed(r.error());
    return existed ? TombstoneOutcome::Deleted : TombstoneOutcome::Absent;
  }();
  recorder_summary_signal().raise();
  return result;
}

}  // namespace pelzan::recorder
