// The day diary: get_day_diary and generate_day_diary over the `day_diary` table.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "config/log_settings.hpp"
#include "history/diary.hpp"
#include "history/diary_texts.hpp"
#include "history/history.hpp"
#include "llm/catalog.hpp"
#include "llm/diary.hpp"
#include "llm/preset_token.hpp"
#include "llm/provider.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "recorder/store.hpp"
#include "text/text.hpp"

namespace pelzan::history {
namespace {

constexpr std::size_t kEntryChars = 600;
constexpr std::size_t kTranscriptChars = 8000;
constexpr float kDiaryTemperatureCap = 0.5f;

std::shared_ptr<spdlog::logger> diary_log() {
  static const auto l = config::log_target("pelzan::commands::day_diary");
  return l;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

std::uint64_t ceil_to_u64(double v) {
  const double c = std::ceil(v);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

std::size_t usable_count(const std::vector<DayRecord>& records) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const DayRecord& r) { return !text::is_blank(r.content); }));
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool valid_diary_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  const int year = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  const int month = (d[5] - '0') * 10 + (d[6] - '0');
  const int day = (d[8] - '0') * 10 + (d[9] - '0');
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const int last = month == 2 && is_leap(year) ? 29 : kDays[month - 1];
  return day <= last;
}

std::expected<std::vector<DayRecord>, std::string> day_records(Connection& db, std::string_view date) {
  auto q = db.prepare(
      "SELECT id, timestamp, content FROM history "
      "WHERE DATE(timestamp/1000, 'unixepoch', 'localtime') = ?1 ORDER BY timestamp ASC, id ASC");
  if (!q) return std::unexpected("Failed to query day records: " + q.error());
  if (auto b = q->bind(1, date); !b) return std::unexpected("Failed to query day records: " + b.error());
  std::vector<DayRecord> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected("Failed to query day records: " + row.error());
    if (!*row) break;
    if (q->column_type(0) != ColumnType::Text || q->column_type(1) != ColumnType::Integer ||
        q->column_type(2) != ColumnType::Text)
      return std::unexpected(std::string("Invalid column type in a day record"));
    out.push_back({std::string(q->column_text(0)), std::string(q->column_text(2)), q->column_int(1)});
  }
  return out;
}

std::string day_fingerprint(const std::vector<DayRecord>& records) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  for (const auto& r : records) {
    feed(r.id);
    feed("\x1f");
    feed(r.content);
    feed("\x1e");
  }
  return fmt::format("{:016x}-{}", h, records.size());
}

DiaryTranscript build_diary_transcript(const std::vector<std::pair<std::string, std::string>>& entries) {
  DiaryTranscript out;
  std::size_t total = 0;
  for (const auto& [time, content] : entries) {
    std::string t = text::collapse_white_space(content);
    if (t.empty()) continue;
    if (text::count_chars(t) > kEntryChars) t = std::string(text::take_chars(t, kEntryChars - 1)) + "…";
    const std::string line = "[" + time + "] " + t;
    const std::size_t add = text::count_chars(line) + (out.lines > 0 ? 1 : 0);
    if (total + add > kTranscriptChars) break;
    total += add;
    if (out.lines > 0) out.text += '\n';
    out.text += line;
    ++out.lines;
  }
  return out;
}

std::string diary_system_prompt(const std::optional<std::string>& lang) {
  const std::string_view language = llm::prompt_language(lang.value_or("zh")) == "en" ? "English" : "简体中文";
  constexpr std::size_t limit = llm::kDiaryMaxClusters;
  return fmt::format(fmt::runtime(prompts::embedded_text("diary_system")), fmt::arg("language", language),
                     fmt::arg("limit", limit));
}

std::uint64_t diary_timeout_secs(std::size_t chars) {
  const double n = static_cast<double>(chars);
  const std::uint64_t first = saturating_add(ceil_to_u64(0.05 * n), 30);
  const std::uint64_t second = std::max<std::uint64_t>(saturating_add(ceil_to_u64(0.03 * n), 20), 30);
  return saturating_add(first, second);
}

std::expected<DiaryStoreOutcome, std::string> store_day_diary(Connection& db, std::string_view date, std::string_view summary,
                                                              std::string_view fingerprint, std::int64_t created_at) {
  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto records = day_records(db, date);
  if (!records) return std::unexpected(records.error());
  const std::size_t usable = usable_count(*records);
  if (usable == 0 || day_fingerprint(*records) != fingerprint) return DiaryStoreOutcome{};
  auto q = db.prepare("INSERT OR REPLACE INTO day_diary (date, summary, fingerprint, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!q) return std::unexpected("Failed to save day diary: " + q.error());
  if (auto b = q->bind(1, date); !b) return std::unexpected("Failed to save day diary: " + b.error());
  if (auto b = q->bind(2, summary); !b) return std::unexpected("Failed to save day diary: " + b.error());
  if (auto b = q->bind(3, fingerprint); !b) return std::unexpected("Failed to save day diary: " + b.error());
  if (auto b = q->bind(4, created_at); !b) return std::unexpected("Failed to save day diary: " + b.error());
  if (auto r = q->run(); !r) return std::unexpected("Failed to save day diary: " + r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return DiaryStoreOutcome{DiaryStored::Stored, DayDiary{std::string(date), usable, std::string(summary), false, created_at}};
}

std::expected<DayDiary, std::string> get_day_diary(std::string_view date) {
  if (!valid_diary_date(date)) return std::unexpected(std::string("DIARY_BAD_DATE"));
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  auto tx = WriteTransaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  auto records = day_records(*db, date);
  if (!records) return std::unexpected(records.error());
  const std::uint64_t usable = usable_count(*records);
  const std::string fingerprint = day_fingerprint(*records);

  auto q = db->prepare("SELECT summary, fingerprint, created_at FROM day_diary WHERE date = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, date); !b) return std::unexpected(b.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  DayDiary out{std::string(date), usable, std::nullopt, false, std::nullopt};
  if (*row) {
    const std::string summary(q->column_text(0));
    const std::string stored(q->column_text(1));
    const std::int64_t created_at = q->column_int(2);
    q->reset();
    if (stored == fingerprint && usable > 0) {
      out.summary = summary;
      out.created_at = created_at;
    } else {
      // Only the row that was read goes: one stored meanwhile by a generation stays.
      auto del = db->prepare("DELETE FROM day_diary WHERE date = ?1 AND fingerprint = ?2");
      if (!del) return std::unexpected("Failed to drop stale day diary: " + del.error());
      if (auto b = del->bind(1, date); !b) return std::unexpected("Failed to drop stale day diary: " + b.error());
      if (auto b = del->bind(2, std::string_view(stored)); !b) return std::unexpected("Failed to drop stale day diary: " + b.error());
      if (auto r = del->run(); !r) return std::unexpected("Failed to drop stale day diary: " + r.error());
      out.stale = usable > 0;
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

std::expected<DayDiary, std::string> generate_day_diary(config::AppServices& services, std::string_view date,
                                                        const std::optional<std::string>& lang, const DiaryEnv& env) {
  if (!valid_diary_date(date)) return std::unexpected(std::string("DIARY_BAD_DATE"));
  std::string fingerprint;
  DiaryTranscript transcript;
  {
    auto db = open_history_db();
    if (!db) return std::unexpected(db.error());
    auto records = day_records(*db, date);
    if (!records) return std::unexpected(records.error());
    fingerprint = day_fingerprint(*records);
    std::vector<std::pair<std::string, std::int64_t>> timed;
    timed.reserve(records->size());
    for (const auto& r : *records) timed.emplace_back(r.content, r.timestamp);
    transcript = build_diary_transcript(recorder::format_local_hhmm(timed));
  }  // no connection is held while the model works
  if (transcript.lines == 0) return std::unexpected(std::string("DIARY_NO_RECORDS"));

  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return std::unexpected(std::string("DIARY_LLM_UNCONFIGURED"));
  llm::LlmClient client = resolved->client;
  const std::size_t chars = text::count_chars(transcript.text);
  client.system_prompt = diary_system_prompt(lang);
  client.structured_output = nullptr;
  client.wrap_raw_transcript = true;
  client.temperature = std::min(client.temperature, kDiaryTemperatureCap);
  client.config.timeout_secs = diary_timeout_secs(chars);
  diary_log()->info("[Diary] generating for a day: {} dictations, {} chars, provider {}", transcript.lines, chars,
                    resolved->entry.id);
  client.provider = env.provider ? env.provider(*resolved)
                                 : llm::openai_compatible_provider_new(resolved->entry, resolved->instance);
  auto outcome = llm::llm_complete(client, transcript.text);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success) return std::unexpected(outcome->error.value_or("DIARY_EMPTY_OUTPUT"));
  auto cleaned = llm::clean_diary_text(outcome->text);
  if (!cleaned) return std::unexpected(std::string("DIARY_EMPTY_OUTPUT"));

  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  const std::int64_t created_at = env.now_ms ? env.now_ms() : system_now_ms();
  auto stored = store_day_diary(*db, date, *cleaned, fingerprint, created_at);
  if (!stored) return std::unexpected(stored.error());
  if (stored->state == DiaryStored::Changed) return std::unexpected(std::string("DIARY_CHANGED"));
  diary_log()->info("[Diary] saved, {} chars", text::count_graphemes(*cleaned));
  return stored->diary;
}

}  // namespace pelzan::history
