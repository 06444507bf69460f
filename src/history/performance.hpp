// The speed statistics: how fast speech is recognised (per model and device) and how fast a
// language model polishes text (per model), kept in memory for the whole process and written
// whole to "performance_stats.json" / "llm_performance_stats.json" after every sample; and
// the time estimates made from them.
//
//   auto perf = history::load_transcribe_tracker(tmp_dir);
//   history::record_transcribe_sample(*perf, "small-q5", "GPU", 10.0, 2.0);
//   double seconds = history::predict_transcribe_time(*perf, "small-q5", "GPU", 4.0);
//
// Each tracker has one lock. A tracker whose holder failed inside the lock is broken for the
// rest of the process: recorders do nothing, readers answer empty or none, estimates take
// their defaults. Saving failures are silent: memory stays ahead of the file until a later
// save succeeds. Light header (no JSON library): the shell's states hold the trackers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::history {

// The speed of one speech model on one device; times in seconds.
struct TranscribeStats {
  std::uint32_t samples = 0;
  double avg_rtf = 0;
  double min_rtf = std::numeric_limits<double>::max();
  double max_rtf = 0;
  std::uint64_t last_updated = 0;  // Unix seconds of the last sample
  double total_audio_duration = 0;
  double total_transcribe_time = 0;
};

// The processing time of one text-length bucket; milliseconds. minTimeMs 0 means none yet.
struct IntervalStats {
  std::uint32_t samples = 0;
  double avg_time_ms = 0;
  double min_time_ms = 0;
  double max_time_ms = 0;
};

inline constexpr double kDefaultLongCharsPerSec = 160.0;

// The speed of one language model.
struct LlmStats {
  IntervalStats short_;   // fewer than 100 characters
  IntervalStats medium;   // 100 to 300 characters
  IntervalStats long_;    // in the format; no sample changes it
  double long_chars_per_sec = kDefaultLongCharsPerSec;
  std::uint32_t long_samples = 0;
  double long_avg_speed = kDefaultLongCharsPerSec;
  std::uint64_t last_updated = 0;
};

using TranscribeStatsMap = std::map<std::string, TranscribeStats>;
using LlmStatsMap = std::map<std::string, LlmStats>;

// What a test may hand a tracker: the wall clock of `lastUpdated`, and a hook run inside the
// lock after each update and before its save (a hook that throws breaks the tracker).
struct TrackerEnvironment {
  std::shared_ptr<const core::Clock> clock;  // default the system clock
  std::function<void()> inside_lock;
};

namespace detail {
template <class Map>
struct TrackerData {
  std::filesystem::path path;
  Map stats;
};
}  // namespace detail

class PerformanceTracker {
 public:
  core::Poisonable<detail::TrackerData<TranscribeStatsMap>> data;
  TrackerEnvironment env;
};

class LlmPerformanceTracker {
 public:
  core::Poisonable<detail::TrackerData<LlmStatsMap>> data;
  TrackerEnvironment env;
};

// The managed states: shared references to the trackers.
struct PerformanceState {
  std::shared_ptr<PerformanceTracker> tracker;
};
struct LlmPerformanceState {
  std::shared_ptr<LlmPerformanceTracker> tracker;
};

inline constexpr std::string_view kTranscribeStatsFile = "performance_stats.json";
inline constexpr std::string_view kLlmStatsFile = "llm_performance_stats.json";

// Never fail: a missing or damaged file gives an empty store, silently.
std::shared_ptr<PerformanceTracker> load_transcribe_tracker(const std::filesystem::path& dir,
                                                           TrackerEnvironment env = {});
std::shared_ptr<LlmPerformanceTracker> load_llm_tracker(const std::filesystem::path& dir,
                                                       TrackerEnvironment env = {});

// The start-up forms: load, then log that the tracker is ready.
PerformanceState init_performance_tracker(const std::filesystem::path& dir);
LlmPerformanceState init_llm_performance_tracker(const std::filesystem::path& dir);

// The stats key: model id, an underscore and the device, verbatim.
std::string transcribe_stats_key(std::string_view model_id, std::string_view device);

// Seconds in, seconds out.
void record_transcribe_sample(PerformanceTracker& tracker, std::string_view model_id, std::string_view device,
                              double audio_duration, double transcribe_time);
// Characters and milliseconds.
void record_llm_sample(LlmPerformanceTracker& tracker, std::string_view model_id, std::uint32_t text_len,
                       double process_time_ms);

TranscribeStatsMap all_transcribe_stats(PerformanceTracker& tracker);
LlmStatsMap all_llm_stats(LlmPerformanceTracker& tracker);
std::optional<TranscribeStats> transcribe_stats_for(PerformanceTracker& tracker, std::string_view model_id,
                                                    std::string_view device);
std::optional<LlmStats> llm_stats_for(LlmPerformanceTracker& tracker, std::string_view model_id);

// Estimated seconds of recognising `audio_duration` seconds of audio.
double predict_transcribe_time(PerformanceTracker& tracker, std::string_view model_id, std::string_view device,
                               double audio_duration);
// Estimated milliseconds of polishing a text of `text_len` characters.
double predict_llm_time(LlmPerformanceTracker& tracker, std::string_view model_id, std::uint32_t text_len);

// The bucket of a text length: "short" (below 100), "medium" (100 to 300), "long".
std::string_view llm_interval_name(std::uint32_t text_len);

// The file texts (two-space pretty form, no final newline) and their strict readers.
std::string transcribe_stats_text(const TranscribeStatsMap& stats);
std::string llm_stats_text(const LlmStatsMap& stats);
std::optional<TranscribeStatsMap> parse_transcribe_stats(std::string_view text);
std::optional<LlmStatsMap> parse_llm_stats(std::string_view text);

}  // namespace pelzan::history
