// Usage statistics from the usage event log: `pelzan_metrics` answers {last7, last30, all},
// each a UsageStats over the events of that many days before now.
//
// The log only grows, so the reader keeps what it learnt: the events of the file up to the
// last complete line, reduced to what the statistics need, with the offset reached and a
// fingerprint of the file's start. A later call reads only what was appended since; a file that
// was replaced, shortened or rewritten is read again from the start. The answer is the same
// as reading the whole file every time. A line that is not blank and not a JSON object is
// damaged: it is skipped, the damaged lines of each read are counted in one warning, and the
// file is never rewritten for them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::dictation {

// One line of the log as the statistics see it.
struct EventSummary {
  enum class Kind : std::uint8_t {
    Other,
    Dictation,
    Select,
    Dismiss,
    Respeak,
    Describe,
    Delete,
    CandidatePick,
    KeyboardFallback
  };
  Kind kind = Kind::Other;
  bool kind_is_text = false;
  std::uint64_t ts = 0;  // 0 when missing or not a non-negative integer
  std::string session_id;  // empty when missing, empty or not a text
  std::uint64_t selection_chars = 0;
  bool first_candidate = false;  // candidateRank is the integer 0
  std::optional<std::uint64_t> fix_ms;
};

// A line that parses as a JSON object with a member `kind`; nothing otherwise.
std::optional<EventSummary> summarize_event_line(std::string_view line);

struct UsageStats {
  std::int32_t days = 0;
  std::uint64_t dictations = 0, dictated_chars = 0, selects = 0, applied_fixes = 0, candidate_picks = 0,
                first_candidate_picks = 0, respeaks = 0, describes = 0, deletes = 0, dismisses = 0,
                keyboard_fallbacks = 0;
  std::optional<double> first_candidate_hit_rate;
  std::optional<std::uint64_t> median_fix_ms;
  std::optional<double> respeak_rate, keyboard_fallback_rate, fixes_per_100_chars;
  std::uint64_t untouched_dictations = 0;
  std::optional<double> rapport;
};

UsageStats compute_usage_stats(std::span<const EventSummary> events, std::int32_t days, std::int64_t now_ms);
// The record as compact JSON, members in their order.
std::string usage_stats_json(const UsageStats& stats);

// The events of the log file (cached as described above).
std::expected<std::vector<EventSummary>, std::string> read_event_summaries(const std::filesystem::path& file);
// The same, reading the whole file (the reference the cache must agree with).
std::vector<EventSummary> read_event_summaries_uncached(const std::filesystem::path& file);
// How many bytes the last read_event_summaries call read from the file (tests of the cache).
std::uint64_t last_metrics_read_bytes();

// pelzan_metrics: {"last7", "last30", "all"} as JSON text.
std::expected<std::string, std::string> pelzan_metrics();
std::string metrics_json(std::span<const EventSummary> events, std::int64_t now_ms);

void reset_metrics_cache_for_tests();

}  // namespace pelzan::dictation
