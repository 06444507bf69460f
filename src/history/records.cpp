// History records in the table `history`: the record id, inserting, reading rows, paging,
// deleting one record with the diary of its day, and searching.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "history/internal.hpp"

namespace pelzan::history {

using detail::history_log;

namespace {

constexpr std::string_view kSelectColumns = "SELECT id, timestamp, content, duration, word_count, raw_content ";

}  // namespace

std::string make_record_id(std::uint64_t timestamp, core::WallTime now) {
  std::uint64_t r = 0;
  const auto since = now.time_since_epoch();
  if (since.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    const std::uint64_t n = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
                            static_cast<std::uint64_t>(nanos.count());
    const std::uint64_t x = n * 1103515245ULL + 12345ULL;
    r = static_cast<std::uint32_t>(x >> 16) % 1'000'000'000ULL;
  }
  return fmt::format("{}-{:09}", timestamp, r);
}

std::expected<void, std::string> detail::insert_record(Statement& insert, const HistoryRecord& r) {
  insert.reset();
  if (r.timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fmt::format("timestamp {} does not fit in a 64-bit signed integer", r.timestamp));
  if (auto b = insert.bind(1, std::string_view(r.id)); !b) return b;
  if (auto b = insert.bind(2, static_cast<std::int64_t>(r.timestamp)); !b) return b;
  if (auto b = insert.bind(3, std::string_view(r.content)); !b) return b;
  if (auto b = insert.bind(4, static_cast<std::int64_t>(r.duration)); !b) return b;
  if (auto b = insert.bind(5, static_cast<std::int64_t>(r.word_count)); !b) return b;
  if (auto b = insert.bind(6, r.raw_content); !b) return b;
  return insert.run();
}

std::optional<HistoryRecord> detail::read_record_row(const Statement& row) {
  if (row.column_type(0) != ColumnType::Text || row.column_type(2) != ColumnType::Text) return std::nullopt;
  if (row.column_type(1) != ColumnType::Integer || row.column_type(3) != ColumnType::Integer ||
      row.column_type(4) != ColumnType::Integer)
    return std::nullopt;
  const std::int64_t timestamp = row.column_int(1);
  const std::int64_t duration = row.column_int(3);
  const std::int64_t words = row.column_int(4);
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (timestamp < 0 || duration < 0 || duration > kU32Max || words < 0 || words > kU32Max) return std::nullopt;
  const ColumnType raw = row.column_type(5);
  if (raw != ColumnType::Text && raw != ColumnType::Null) return std::nullopt;

  HistoryRecord r;
  r.id = std::string(row.column_text(0));
  r.timestamp = static_cast<std::uint64_t>(timestamp);
  r.content = std::string(row.column_text(2));
  r.duration = static_cast<std::uint32_t>(duration);
  r.word_count = static_cast<std::uint32_t>(words);
  if (raw == ColumnType::Text) r.raw_content = std::string(row.column_text(5));
  return r;
}

std::expected<std::vector<HistoryRecord>, std::string> load_history_paged(std::uint32_t page, std::uint32_t page_size) {
  history_log().info("Loading history records, page={}, size={}", page, page_size);
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  if (page <= 1) {
    if (auto pruned = apply_history_retention(*db); !pruned) return std::unexpected(pruned.error());
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(page <= 1 ? 0 : page - 1) * page_size;

  auto query = db->prepare(std::string(kSelectColumns) + "FROM history ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2");
  if (!query) return std::unexpected("Failed to prepare query: " + query.error());
  if (auto b = query->bind(1, static_cast<std::int64_t>(page_size)); !b)
    return std::unexpected("Failed to query history: " + b.error());
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fmt::format("Failed to query history: offset {} is out of range", offset));
  if (auto b = query->bind(2, static_cast<std::int64_t>(offset)); !b)
    return std::unexpected("Failed to query history: " + b.error());

  std::vector<HistoryRecord> out;
  for (;;) {
    auto row = query->step();
    if (!row || !*row) break;  // a failure while stepping ends the list
    if (auto r = detail::read_record_row(*query)) out.push_back(std::move(*r));
  }
  history_log().info("Loaded {} history records", out.size());
  return out;
}

std::expected<std::int64_t, std::string> delete_history_row(Connection& db, std::string_view id) {
  auto diary = db.prepare(
      "DELETE FROM day_diary WHERE date IN "
      "(SELECT DATE(timestamp/1000, 'unixepoch', 'localtime') FROM history WHERE id = ?1)");
  if (!diary) return std::unexpected("Failed to delete day diary: " + diary.error());
  if (auto b = diary->bind(1, id); !b) return std::unexpected("Failed to delete day diary: " + b.error());
  if (auto r = diary->run(); !r) return std::unexpected("Failed to delete day diary: " + r.error());

  auto record = db.prepare("DELETE FROM history WHERE id = ?1");
  if (!record) return std::unexpected("Failed to delete record: " + record.error());
  if (auto b = record->bind(1, id); !b) return std::unexpected("Failed to delete record: " + b.error());
  if (auto r = record->run(); !r) return std::unexpected("Failed to delete record: " + r.error());
  return db.changes();
}

std::expected<std::vector<HistoryRecord>, std::string> detail::search_history_by_scan(std::string_view query,
                                                                                      std::uint32_t limit) {
  detail::FoldedNeedle needle(query);
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto rows = db->prepare(std::string(kSelectColumns) + "FROM history ORDER BY timestamp DESC");
  if (!rows) return std::unexpected("Failed to prepare query: " + rows.error());

  std::vector<HistoryRecord> out;
  auto matches = [&](int col) { return rows->column_type(col) == ColumnType::Text && needle.found_in(rows->column_text(col)); };
  while (out.size() < limit) {
    auto row = rows->step();
    if (!row) return std::unexpected("Failed to query history: " + row.error());
    if (!*row) break;
    if (!needle.empty() && !matches(2) && !matches(5)) continue;
    if (auto r = detail::read_record_row(*rows)) out.push_back(std::move(*r));
  }
  return out;
}

// ---- the search over the texts kept in memory -------------------------------------------------

namespace {

// The two text columns of every row, lower-cased, in the order of the page query, one after
// the other in one buffer: row i's content is segment 2i, its text before polishing segment
// 2i + 1 (empty when the column holds no text). Each segment is followed by a line break, and a
// match counts only when it lies inside one segment.
struct SearchCache {
  std::mutex mutex;
  std::filesystem::path file;
  std::string generation;
  std::int64_t counter = -1;
  std::vector<std::int64_t> rowids;
  std::string text;
  std::vector<std::size_t> starts;  // of every segment, then the end of the buffer
};

SearchCache& search_cache() {
  static SearchCache c;
  return c;
}

std::expected<void, std::string> refresh_search_cache(Connection& db, SearchCache& c, const std::filesystem::path& file) {
  auto version = db.prepare("SELECT generation, counter FROM history_search_version WHERE id = 1");
  if (!version) return std::unexpected("Failed to prepare query: " + version.error());
  auto row = version->step();
  if (!row) return std::unexpected("Failed to query history: " + row.error());
  if (!*row) return std::unexpected(std::string("Failed to query history: the search version is missing"));
  std::string generation(version->column_text(0));
  const std::int64_t counter = version->column_int(1);
  if (c.file == file && c.generation == generation && c.counter == counter) return {};

  auto rows = db.prepare("SELECT rowid, content, raw_content FROM history ORDER BY timestamp DESC");
  if (!rows) return std::unexpected("Failed to prepare query: " + rows.error());
  std::vector<std::int64_t> rowids;
  std::string text;
  std::vector<std::size_t> starts;
  rowids.reserve(c.rowids.size());
  text.reserve(c.text.size());
  starts.reserve(c.starts.size());
  std::string folded;
  auto add = [&](int col) {
    starts.push_back(text.size());
    if (rows->column_type(col) == ColumnType::Text) {
      detail::fold_case(rows->column_text(col), folded);
      text += folded;
    }
    text += '\n';
  };
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) break;
    rowids.push_back(rows->column_int(0));
    add(1);
    add(2);
  }
  starts.push_back(text.size());
  c.rowids = std::move(rowids);
  c.text = std::move(text);
  c.starts = std::move(starts);
  c.file = file;
  c.generation = std::move(generation);
  c.counter = counter;
  return {};
}

}  // namespace

std::expected<std::vector<HistoryRecord>, std::string> search_history(std::string_view query, std::uint32_t limit) {
  detail::FoldedNeedle needle(query);
  // Every record matches an empty query: the ordered scan stops after `limit` rows.
  if (needle.empty()) return detail::search_history_by_scan(query, limit);
  auto file = history_db_path();
  if (!file) return std::unexpected(file.error());
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto fetch = db->prepare(std::string(kSelectColumns) + "FROM history WHERE rowid = ?1");
  if (!fetch) return std::unexpected("Failed to prepare query: " + fetch.error());

  SearchCache& c = search_cache();
  std::lock_guard g(c.mutex);
  if (auto fresh = refresh_search_cache(*db, c, *file); !fresh) {
    c.counter = -1;
    return std::unexpected(fresh.error());
  }
  const std::string& n = needle.text();
  const char* const base = c.text.data();
  const std::size_t size = c.text.size();
  std::vector<HistoryRecord> out;
  std::size_t pos = 0;
  while (out.size() < limit && pos + n.size() <= size) {
    const void* hit = ::memmem(base + pos, size - pos, n.data(), n.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const auto seg = static_cast<std::size_t>(std::upper_bound(c.starts.begin(), c.starts.end(), at) - c.starts.begin()) - 1;
    const std::size_t seg_end = c.starts[seg + 1] - 1;  // the line break after the segment
    if (at + n.size() > seg_end) {
      pos = at + 1;  // across a segment's end: not a match
      continue;
    }
    const std::size_t row = seg / 2;
    pos = c.starts[2 * row + 2];  // the next row
    fetch->reset();
    if (auto b = fetch->bind(1, c.rowids[row]); !b) return std::unexpected("Failed to query history: " + b.error());
    auto step = fetch->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) continue;  // deleted since the texts were read
    if (auto record = detail::read_record_row(*fetch)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace pelzan::history
