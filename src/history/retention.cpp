// Retention of the history by local calendar days, and the statistics read from `history`.
//
// A record's local date is computed by SQLite as DATE(timestamp/1000, 'unixepoch',
// 'localtime'); dates computed here use localtime_r, the same conversion SQLite uses, so a
// record belongs to the same day everywhere.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "history/internal.hpp"

namespace pelzan::history {

using detail::history_log;

namespace {

std::tm local_tm(core::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string format_date(const std::tm& tm) {
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

// Older than the cutoff: the date test is the rule; the bound on `timestamp` only lets the
// index narrow the scan (see Cutoff).
constexpr std::string_view kOlderThanCutoff =
    "timestamp < ?2 AND DATE(timestamp/1000, 'unixepoch', 'localtime') < ?1";

std::expected<void, std::string> bind_cutoff(Statement& q, const detail::Cutoff& cutoff) {
  if (auto b = q.bind(1, std::string_view(cutoff.date)); !b) return b;
  return q.bind(2, cutoff.bound_ms);
}

}  // namespace

std::string local_date(core::WallTime t) { return format_date(local_tm(t)); }

bool detail::allowed_retention_days(std::uint32_t days) { return days == 7 || days == 30 || days == 90 || days == 365; }

// The bound is one day after the local midnight that starts the cutoff date: whatever the
// time zone does around that midnight, a record of an earlier local date is older.
detail::Cutoff detail::cutoff_for(std::uint32_t days) {
  std::tm tm = local_tm(services().clock->wall_now());
  tm.tm_mday -= static_cast<int>(std::max<std::uint32_t>(days, 1) - 1);
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::mktime(&tm);  // normalises the date
  Cutoff c{format_date(tm), 0};
  tm.tm_hour = 0;
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  c.bound_ms = midnight == static_cast<std::time_t>(-1) ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(midnight) * 1000 + kDayMs;
  return c;
}

std::expected<std::uint64_t, std::string> detail::count_records_before(Connection& db, const Cutoff& cutoff) {
  auto q = db.prepare("SELECT COUNT(*) FROM history WHERE " + std::string(kOlderThanCutoff));
  if (!q) return std::unexpected(q.error());
  if (auto b = bind_cutoff(*q, cutoff); !b) return std::unexpected(b.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(q->column_int(0), 0));
}

std::expected<std::uint64_t, std::string> detail::count_records(Connection& db) {
  auto q = db.prepare("SELECT COUNT(*) FROM history");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(q->column_int(0), 0));
}

std::optional<std::uint32_t> parse_retention_value(std::string_view stored) {
  std::string_view s = detail::trim_unicode_space(stored);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::expected<std::optional<std::uint32_t>, std::string> read_history_retention_days(Connection& db) {
  auto q = db.prepare("SELECT value FROM stats WHERE key = ?1");
  if (!q) return std::unexpected("Failed to read history retention: " + q.error());
  if (auto b = q->bind(1, detail::kRetentionKey); !b)
    return std::unexpected("Failed to read history retention: " + b.error());
  auto row = q->step();
  if (!row) return std::unexpected("Failed to read history retention: " + row.error());
  if (!*row || q->column_type(0) == ColumnType::Null) return std::optional<std::uint32_t>{};
  const auto days = parse_retention_value(q->column_text(0));
  if (!days || !detail::allowed_retention_days(*days)) return std::optional<std::uint32_t>{};
  return days;
}

std::string retention_cutoff_date(std::uint32_t days) { return detail::cutoff_for(days).date; }

std::expected<std::uint64_t, std::string> apply_history_retention(Connection& db) {
  auto days = read_history_retention_days(db);
  if (!days) return std::unexpected(days.error());
  if (!*days) return 0;
  const detail::Cutoff cutoff = detail::cutoff_for(**days);

  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto prune = db.prepare("DELETE FROM history WHERE " + std::string(kOlderThanCutoff));
  if (!prune) return std::unexpected("Failed to prune history: " + prune.error());
  if (auto b = bind_cutoff(*prune, cutoff); !b) return std::unexpected("Failed to prune history: " + b.error());
  if (auto r = prune->run(); !r) return std::unexpected("Failed to prune history: " + r.error());
  const auto removed = static_cast<std::uint64_t>(db.changes());

  auto diaries = db.prepare("DELETE FROM day_diary WHERE date < ?1");
  if (!diaries) return std::unexpected("Failed to prune day diaries: " + diaries.error());
  if (auto b = diaries->bind(1, std::string_view(cutoff.date)); !b)
    return std::unexpected("Failed to prune day diaries: " + b.error());
  if (auto r = diaries->run(); !r) return std::unexpected("Failed to prune day diaries: " + r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());

  if (removed > 0) history_log().info("History retention ({} days): removed {} old records", **days, removed);
  return removed;
}

std::expected<HistoryStats, std::string> query_history_stats(Connection& db) {
  const std::string today = local_date(services().clock->wall_now());
  auto q = db.prepare(
      "SELECT COALESCE(SUM(duration), 0), COALESCE(SUM(word_count), 0), COUNT(*), "
      "COALESCE(SUM(CASE WHEN DATE(timestamp/1000, 'unixepoch', 'localtime') = ?1 THEN 1 ELSE 0 END), 0), "
      "COUNT(DISTINCT DATE(timestamp/1000, 'unixepoch', 'localtime')), "
      "MIN(DATE(timestamp/1000, 'unixepoch', 'localtime')) "
      "FROM history");
  if (!q) return std::unexpected("Failed to compute stats: " + q.error());
  if (auto b = q->bind(1, std::string_view(today)); !b) return std::unexpected("Failed to compute stats: " + b.error());
  auto row = q->step();
  if (!row) return std::unexpected("Failed to compute stats: " + row.error());
  if (!*row) return std::unexpected("Failed to compute stats: no result row");

  std::uint64_t values[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (q->column_type(i) != ColumnType::Integer || q->column_int(i) < 0)
      return std::unexpected(fmt::format("Failed to compute stats: column {} is not a non-negative integer", i));
    values[i] = static_cast<std::uint64_t>(q->column_int(i));
  }
  HistoryStats stats;
  stats.total_duration = values[0];
  stats.total_words = values[1];
  stats.total_count = values[2];
  stats.today_count = values[3];
  stats.today_date = today;
  stats.active_days = values[4];
  if (q->column_type(5) == ColumnType::Text) stats.first_record_date = std::string(q->column_text(5));
  return stats;
}

}  // namespace pelzan::history
