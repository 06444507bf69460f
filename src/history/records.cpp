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
  auto rows = db->prepare(std::string(kSelectColumns) + "FROM history ORDER BY timestamp DESC, rowid");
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

// The two text columns of rows, lower-cased, in the order of the page query (ties in time
// stamp by rowid), one after the other in one buffer: row i's content is segment 2i, its text
// before polishing segment 2i + 1 (empty when the column holds no text). Each segment is
// followed by a line break, and a match counts only when it lies inside one segment.
struct SearchTexts {
  std::vector<std::int64_t> rowids;
  std::vector<std::int64_t> timestamps;
  std::string text;
  std::vector<std::size_t> starts;  // of every segment, then the end of the buffer

  std::size_t rows() const { return rowids.size(); }

  // Appends the row of `q`, whose columns are rowid, timestamp, content, raw_content. False
  // when the time stamp is not an integer (the row is added all the same).
  bool add(const Statement& q, std::string& folded) {
    rowids.push_back(q.column_int(0));
    timestamps.push_back(q.column_int(1));
    for (int col : {2, 3}) {
      starts.push_back(text.size());
      if (q.column_type(col) == ColumnType::Text) {
        detail::fold_case(q.column_text(col), folded);
        text += folded;
      }
      text += '\n';
    }
    return q.column_type(1) == ColumnType::Integer;
  }
  // Appends rows [first, last) of `from` (whose starts hold the end of its buffer too).
  void copy_rows(const SearchTexts& from, std::size_t first, std::size_t last) {
    if (first >= last) return;
    rowids.insert(rowids.end(), from.rowids.begin() + static_cast<std::ptrdiff_t>(first),
                  from.rowids.begin() + static_cast<std::ptrdiff_t>(last));
    timestamps.insert(timestamps.end(), from.timestamps.begin() + static_cast<std::ptrdiff_t>(first),
                      from.timestamps.begin() + static_cast<std::ptrdiff_t>(last));
    const std::size_t begin = from.starts[2 * first];
    const std::size_t at = text.size();
    for (std::size_t seg = 2 * first; seg < 2 * last; ++seg) starts.push_back(at + (from.starts[seg] - begin));
    text.append(from.text, begin, from.starts[2 * last] - begin);
  }
  void close() { starts.push_back(text.size()); }

  // Takes out row i, in place.
  void erase_row(std::size_t i) {
    const std::size_t begin = starts[2 * i];
    const std::size_t length = starts[2 * i + 2] - begin;
    text.erase(begin, length);
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(2 * i), starts.begin() + static_cast<std::ptrdiff_t>(2 * i + 2));
    for (std::size_t seg = 2 * i; seg < starts.size(); ++seg) starts[seg] -= length;
    rowids.erase(rowids.begin() + static_cast<std::ptrdiff_t>(i));
    timestamps.erase(timestamps.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Puts row k of `from` in, in place, where it belongs in order.
  void insert_row(const SearchTexts& from, std::size_t k) {
    std::size_t lo = 0, hi = rows();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(*this, mid, from, k)) lo = mid + 1;
      else hi = mid;
    }
    const std::size_t at = starts[2 * lo];
    const std::size_t length = from.starts[2 * k + 2] - from.starts[2 * k];
    text.insert(at, from.text, from.starts[2 * k], length);
    for (std::size_t seg = 2 * lo; seg < starts.size(); ++seg) starts[seg] += length;
    const std::size_t split = at + (from.starts[2 * k + 1] - from.starts[2 * k]);
    starts.insert(starts.begin() + static_cast<std::ptrdiff_t>(2 * lo), {at, split});
    rowids.insert(rowids.begin() + static_cast<std::ptrdiff_t>(lo), from.rowids[k]);
    timestamps.insert(timestamps.begin() + static_cast<std::ptrdiff_t>(lo), from.timestamps[k]);
  }
  // Whether row i of `a` comes before row j of `b` in the page query's order.
  static bool before(const SearchTexts& a, std::size_t i, const SearchTexts& b, std::size_t j) {
    if (a.timestamps[i] != b.timestamps[j]) return a.timestamps[i] > b.timestamps[j];
    return a.rowids[i] < b.rowids[j];
  }
};

struct SearchCache {
  std::mutex mutex;
  std::filesystem::path file;
  std::string generation;
  std::int64_t counter = -1;
  bool ordered = false;  // every time stamp read was an integer, so changed rows can be placed
  SearchTexts texts;
  std::uint64_t whole_reads = 0;
};

SearchCache& search_cache() {
  static SearchCache c;
  return c;
}

constexpr std::size_t kChangesInPlace = 16;

constexpr std::string_view kSearchColumns = "SELECT rowid, timestamp, content, raw_content FROM history ";

std::expected<void, std::string> read_all_texts(Connection& db, SearchCache& c) {
  auto rows = db.prepare(std::string(kSearchColumns) + "ORDER BY timestamp DESC, rowid");
  if (!rows) return std::unexpected("Failed to prepare query: " + rows.error());
  SearchTexts texts;
  texts.rowids.reserve(c.texts.rowids.size());
  texts.timestamps.reserve(c.texts.timestamps.size());
  texts.text.reserve(c.texts.text.size());
  texts.starts.reserve(c.texts.starts.size());
  std::string folded;
  bool ordered = true;
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) break;
    ordered = texts.add(*rows, folded) && ordered;
  }
  texts.close();
  c.texts = std::move(texts);
  c.ordered = ordered;
  return {};
}

// Brings the texts from `c.counter` to `counter` by the rows the log names since: each named
// row is taken out and, when it is still there, put back as it reads now at its place in
// order. False, with nothing changed, when the log no longer reaches back to `c.counter` or
// a named row's time stamp is not an integer. A row removed without its trigger firing (the
// row an INSERT OR REPLACE displaces) keeps its texts here, which does no harm: the search
// reads each match's row by rowid and skips one that is gone, and a row that takes the rowid
// again is inserted, so logged, so its old texts are taken out then.
std::expected<bool, std::string> apply_search_log(Connection& db, SearchCache& c, std::int64_t counter) {
  auto log = db.prepare("SELECT counter, row FROM history_search_log WHERE counter > ?1 ORDER BY counter");
  if (!log) return std::unexpected("Failed to prepare query: " + log.error());
  if (auto b = log->bind(1, c.counter); !b) return std::unexpected("Failed to query history: " + b.error());
  std::vector<std::int64_t> named;
  std::int64_t expected = c.counter + 1;
  for (;; ++expected) {
    auto step = log->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) break;
    if (log->column_int(0) != expected) return false;
    named.push_back(log->column_int(1));
  }
  if (expected != counter + 1) return false;
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());

  auto rows = db.prepare(std::string(kSearchColumns) +
                         "WHERE rowid IN (SELECT row FROM history_search_log WHERE counter > ?1)");
  if (!rows) return std::unexpected("Failed to prepare query: " + rows.error());
  if (auto b = rows->bind(1, c.counter); !b) return std::unexpected("Failed to query history: " + b.error());
  SearchTexts now;
  std::string folded;
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) break;
    if (!now.add(*rows, folded)) return false;
  }
  now.close();

  // A few changed rows (a dictation, an edit, a deletion) are taken out and put in where they
  // stand, each moving the rows behind it; more are merged with the kept rows into new texts.
  if (named.size() + now.rows() <= kChangesInPlace) {
    SearchTexts& t = c.texts;
    for (std::size_t i = t.rows(); i-- > 0;)
      if (std::binary_search(named.begin(), named.end(), t.rowids[i])) t.erase_row(i);
    for (std::size_t k = 0; k < now.rows(); ++k) t.insert_row(now, k);
    return true;
  }
  std::vector<std::size_t> order(now.rows());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return SearchTexts::before(now, a, now, b); });

  const SearchTexts& old = c.texts;
  SearchTexts merged;
  merged.rowids.reserve(old.rows() + now.rows());
  merged.timestamps.reserve(old.rows() + now.rows());
  merged.text.reserve(old.text.size() + now.text.size());
  merged.starts.reserve(old.starts.size() + now.starts.size());
  // The kept rows are copied in runs between the named ones; each row read now goes in where
  // the first kept row that does not come before it stands.
  std::size_t next_old = 0;
  auto copy_old_until = [&](std::size_t end) {
    while (next_old < end) {
      std::size_t run_end = next_old;
      while (run_end < end && !std::binary_search(named.begin(), named.end(), old.rowids[run_end])) ++run_end;
      merged.copy_rows(old, next_old, run_end);
      next_old = run_end < end ? run_end + 1 : run_end;  // past the named row
    }
  };
  for (std::size_t k : order) {
    std::size_t lo = next_old, hi = old.rows();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (SearchTexts::before(old, mid, now, k)) lo = mid + 1;
      else hi = mid;
    }
    copy_old_until(lo);
    merged.copy_rows(now, k, k + 1);
  }
  copy_old_until(old.rows());
  merged.close();
  c.texts = std::move(merged);
  return true;
}

// The texts brought to the table's present version, all read in one transaction.
std::expected<void, std::string> refresh_search_cache(Connection& db, SearchCache& c, const std::filesystem::path& file) {
  if (auto r = db.exec("BEGIN"); !r) return std::unexpected("Failed to query history: " + r.error());
  struct EndRead {
    Connection& db;
    ~EndRead() { (void)db.exec("COMMIT"); }
  } end_read{db};

  auto version = db.prepare("SELECT generation, counter FROM history_search_version WHERE id = 1");
  if (!version) return std::unexpected("Failed to prepare query: " + version.error());
  auto row = version->step();
  if (!row) return std::unexpected("Failed to query history: " + row.error());
  if (!*row) return std::unexpected(std::string("Failed to query history: the search version is missing"));
  std::string generation(version->column_text(0));
  const std::int64_t counter = version->column_int(1);
  const bool same_table = c.file == file && c.generation == generation && c.counter >= 0;
  if (same_table && c.counter == counter) return {};

  bool applied = false;
  if (same_table && c.ordered && c.counter < counter) {
    auto r = apply_search_log(db, c, counter);
    if (!r) return std::unexpected(r.error());
    applied = *r;
  }
  if (!applied) {
    if (auto r = read_all_texts(db, c); !r) return r;
    ++c.whole_reads;
  }
  c.file = file;
  c.generation = std::move(generation);
  c.counter = counter;
  return {};
}

std::expected<std::vector<HistoryRecord>, std::string> search_with(SearchCache& c, std::string_view query,
                                                                   std::uint32_t limit) {
  detail::FoldedNeedle needle(query);
  // Every record matches an empty query: the ordered scan stops after `limit` rows.
  if (needle.empty()) return detail::search_history_by_scan(query, limit);
  auto file = history_db_path();
  if (!file) return std::unexpected(file.error());
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto fetch = db->prepare(std::string(kSelectColumns) + "FROM history WHERE rowid = ?1");
  if (!fetch) return std::unexpected("Failed to prepare query: " + fetch.error());

  std::lock_guard g(c.mutex);
  if (auto fresh = refresh_search_cache(*db, c, *file); !fresh) {
    c.counter = -1;
    return std::unexpected(fresh.error());
  }
  const SearchTexts& t = c.texts;
  const std::string& n = needle.text();
  const char* const base = t.text.data();
  const std::size_t size = t.text.size();
  std::vector<HistoryRecord> out;
  std::size_t pos = 0;
  while (out.size() < limit && pos + n.size() <= size) {
    const void* hit = ::memmem(base + pos, size - pos, n.data(), n.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const auto seg = static_cast<std::size_t>(std::upper_bound(t.starts.begin(), t.starts.end(), at) - t.starts.begin()) - 1;
    const std::size_t seg_end = t.starts[seg + 1] - 1;  // the line break after the segment
    if (at + n.size() > seg_end) {
      pos = at + 1;  // across a segment's end: not a match
      continue;
    }
    const std::size_t row = seg / 2;
    pos = t.starts[2 * row + 2];  // the next row
    fetch->reset();
    if (auto b = fetch->bind(1, t.rowids[row]); !b) return std::unexpected("Failed to query history: " + b.error());
    auto step = fetch->step();
    if (!step) return std::unexpected("Failed to query history: " + step.error());
    if (!*step) continue;  // deleted since the texts were read
    if (auto record = detail::read_record_row(*fetch)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::expected<std::vector<HistoryRecord>, std::string> search_history(std::string_view query, std::uint32_t limit) {
  return search_with(search_cache(), query, limit);
}

std::expected<std::vector<HistoryRecord>, std::string> detail::search_history_read_whole(std::string_view query,
                                                                                         std::uint32_t limit) {
  SearchCache once;
  return search_with(once, query, limit);
}

std::uint64_t detail::search_texts_read_whole_count() {
  SearchCache& c = search_cache();
  std::lock_guard g(c.mutex);
  return c.whole_reads;
}

}  // namespace pelzan::history
