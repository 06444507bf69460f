// Features of the history that reach beyond its database: the day diary, a short first-person
// text of one local date written by the global language model and cached in `day_diary` with a
// fingerprint of the date's records; and the retry of a record's stored audio through the
// recognition again, kept beside the audio as `retry_text`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/db.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::dictation {
struct RecognitionEnvironment;
}
namespace pelzan::llm {
class LlmProvider;
struct ResolvedLlm;
}  // namespace pelzan::llm

namespace pelzan::history {

struct DayRecord {
  std::string id;
  std::string content;
  std::int64_t timestamp = 0;
};

struct DayDiary {
  std::string date;
  std::uint64_t count = 0;
  std::optional<std::string> summary;
  bool stale = false;
  std::optional<std::int64_t> created_at;
  bool operator==(const DayDiary&) const = default;
};

// "YYYY-MM-DD" of a real calendar date.
bool valid_diary_date(std::string_view date);

// The records of a local date, timestamp then id ascending.
std::expected<std::vector<DayRecord>, std::string> day_records(Connection& db, std::string_view date);
// 64-bit FNV-1a over each record's id, 0x1F, content, 0x1E, as 16 hex digits, "-" and the count.
std::string day_fingerprint(const std::vector<DayRecord>& records);

// Entries ("HH:MM", text) in record order to "[HH:MM] text" lines: white space collapsed, each
// text at most 600 characters ("…" at the cut), the earliest lines within 8,000 characters.
struct DiaryTranscript {
  std::string text;
  std::size_t lines = 0;
};
DiaryTranscript build_diary_transcript(const std::vector<std::pair<std::string, std::string>>& entries);
std::string diary_system_prompt(const std::optional<std::string>& lang);
// (⌈0.05 n⌉ + 30) + max(⌈0.03 n⌉ + 20, 30), saturating.
std::uint64_t diary_timeout_secs(std::size_t chars);

enum class DiaryStored { Stored, Changed };
struct DiaryStoreOutcome {
  DiaryStored state = DiaryStored::Changed;
  DayDiary diary;  // Stored only
};
std::expected<DiaryStoreOutcome, std::string> store_day_diary(Connection& db, std::string_view date, std::string_view summary,
                                                              std::string_view fingerprint, std::int64_t created_at);

// What the diary needs of its surroundings; tests hand in their own.
struct DiaryEnv {
  // The provider of one request; the OpenAI-compatible provider when empty.
  std::function<std::shared_ptr<const llm::LlmProvider>(const llm::ResolvedLlm&)> provider;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

// get_day_diary: the cached diary of the date, a stale one dropped.
std::expected<DayDiary, std::string> get_day_diary(std::string_view date);
// generate_day_diary: writes and stores a new diary of the date.
std::expected<DayDiary, std::string> generate_day_diary(config::AppServices& services, std::string_view date,
                                                        const std::optional<std::string>& lang, const DiaryEnv& env = {});

// retry_history_audio: the stored WAV recognised again; the trimmed text is stored as the
// audio's retry_text and answered.
std::expected<std::string, std::string> retry_history_audio(config::AppServices& services, std::string_view history_id,
                                                            const std::optional<std::string>& scene_id);
// The same with the recognition's surroundings given.
std::expected<std::string, std::string> retry_history_audio(config::AppServices& services, std::string_view history_id,
                                                            const std::optional<std::string>& scene_id,
                                                            const dictation::RecognitionEnvironment& env);

// The temporary WAV of a retry: "pelzan-history-retry-{ms}-{random}.wav" in $TMPDIR (else /tmp),
// created exclusively with mode 0600; answers the path and the open descriptor.
std::expected<std::pair<std::string, int>, std::string> create_retry_temp_file(std::int64_t now_ms);

}  // namespace pelzan::history

#include "core/json/codec.hpp"

namespace pelzan::json {

template <>
struct Record<history::DayDiary> {
  static constexpr std::string_view name = "DayDiary";
  static constexpr auto fields = std::make_tuple(
      field("date", &history::DayDiary::date), field("count", &history::DayDiary::count),
      field("summary", &history::DayDiary::summary).optional(), field("stale", &history::DayDiary::stale),
      field("createdAt", &history::DayDiary::created_at).optional());
};

}  // namespace pelzan::json
