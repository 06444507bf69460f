#include "history/performance.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <system_error>

#include "config/log_settings.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "history/performance_records.hpp"

namespace pelzan::history {
namespace {

constexpr double kLongBaseMs = 700.0;
constexpr std::uint32_t kSufficientSamples = 3;

std::shared_ptr<spdlog::logger> perf_log() { return config::log_target("pelzan::performance"); }

std::uint64_t now_unix_seconds(const TrackerEnvironment& env) {
  const auto clock = env.clock ? env.clock : core::system_clock();
  const std::int64_t ms = clock->unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

// A number as the log lines print it whole: cut towards zero, held within 0…4294967295
// (not a number counts as 0).
std::uint32_t whole(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}


template <class Map>
std::optional<Map> parse_stats(std::string_view text) {
  auto r = json::from_text<Map>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Written whole through a temporary file, so a crash mid-write leaves the old file. Any
// failure is silent: the sample stays in memory and the next save writes it again.
template <class Map>
void save(const detail::TrackerData<Map>& data) {
  // No temp folder to keep it in (one that cannot be used): kept in memory only.
  if (data.path.empty()) return;
  const std::string text = json::to_pretty(data.stats);
  if (!core::keep_private_folder(data.path.parent_path())) return;
  (void)core::write_file_atomically(data.path, text);
}

template <class Tracker, class Map>
std::shared_ptr<Tracker> load_tracker(const std::filesystem::path& dir, std::string_view file,
                                      TrackerEnvironment env) {
  auto tracker = std::make_shared<Tracker>();
  tracker->env = std::move(env);
  auto g = tracker->data.lock_ignoring_poison();
  if (dir.empty()) return tracker;  // no folder: the statistics live in memory for the run
  g->path = dir / file;
  if (auto text = core::read_store_file_or_nothing(g->path)) {
    if (auto stats = parse_stats<Map>(*text)) g->stats = std::move(*stats);
  }
  return tracker;
}

}  // namespace

std::string transcribe_stats_key(std::string_view model_id, std::string_view device) {
  std::string key;
  key.reserve(model_id.size() + 1 + device.size());
  key.append(model_id).append("_").append(device);
  return key;
}

std::string_view llm_interval_name(std::uint32_t text_len) {
  if (text_len < 100) return "short";
  if (text_len <= 300) return "medium";
  return "long";
}

std::string transcribe_stats_text(const TranscribeStatsMap& stats) { return json::to_pretty(stats); }
std::string llm_stats_text(const LlmStatsMap& stats) { return json::to_pretty(stats); }
std::optional<TranscribeStatsMap> parse_transcribe_stats(std::string_view text) {
  return parse_stats<TranscribeStatsMap>(text);
}
std::optional<LlmStatsMap> parse_llm_stats(std::string_view text) { return parse_stats<LlmStatsMap>(text); }

std::shared_ptr<PerformanceTracker> load_transcribe_tracker(const std::filesystem::path& dir, TrackerEnvironment env) {
  return load_tracker<PerformanceTracker, TranscribeStatsMap>(dir, kTranscribeStatsFile, std::move(env));
}

std::shared_ptr<LlmPerformanceTracker> load_llm_tracker(const std::filesystem::path& dir, TrackerEnvironment env) {
  return load_tracker<LlmPerformanceTracker, LlmStatsMap>(dir, kLlmStatsFile, std::move(env));
}

PerformanceState init_performance_tracker(const std::filesystem::path& dir) {
  PerformanceState state{load_transcribe_tracker(dir)};
  perf_log()->info("[Performance] 性能跟踪器初始化完成");
  return state;
}

LlmPerformanceState init_llm_performance_tracker(const std::filesystem::path& dir) {
  LlmPerformanceState state{load_llm_tracker(dir)};
  perf_log()->info("[LLM Performance] LLM 性能跟踪器初始化完成");
  return state;
}

// ---- recording ----------------------------------------------------------------------------------

void record_transcribe_sample(PerformanceTracker& tracker, std::string_view model_id, std::string_view device,
                              double audio_duration, double transcribe_time) {
  try {
    auto g = tracker.data.lock();
    if (!g) return;
    auto& data = **g;
    const double rtf = audio_duration > 0 ? transcribe_time / audio_duration : 0.0;
    TranscribeStats& s = data.stats[transcribe_stats_key(model_id, device)];
    s.samples += 1;
    s.total_audio_duration += audio_duration;
    s.total_transcribe_time += transcribe_time;
    s.avg_rtf = s.total_audio_duration > 0 ? s.total_transcribe_time / s.total_audio_duration : rtf;
    // fmin / fmax take the other operand when one is not a number.
    s.min_rtf = std::fmin(s.min_rtf, rtf);
    s.max_rtf = std::fmax(s.max_rtf, rtf);
    s.last_updated = now_unix_seconds(tracker.env);
    if (tracker.env.inside_lock) tracker.env.inside_lock();
    save(data);
    perf_log()->info("[Performance] {} {}: rtf={:.3f}, avg={:.3f}, samples={}, total_audio={:.1f}s", model_id,
                     device, rtf, s.avg_rtf, s.samples, s.total_audio_duration);
  } catch (...) {
    // The lock is poisoned by now: the tracker stays broken for the rest of the process.
  }
}

void record_llm_sample(LlmPerformanceTracker& tracker, std::string_view model_id, std::uint32_t text_len,
                       double process_time_ms) {
  try {
    auto g = tracker.data.lock();
    if (!g) return;
    auto& data = **g;
    const double t = process_time_ms;
    LlmStats& rec = data.stats[std::string(model_id)];
    auto log = perf_log();
    if (text_len <= 300) {
      const bool is_short = text_len < 100;
      IntervalStats& iv = is_short ? rec.short_ : rec.medium;
      const std::uint32_t s = iv.samples;
      iv.avg_time_ms = s == 0 ? t : 0.8 * iv.avg_time_ms + 0.2 * t;
      iv.samples = s + 1;
      iv.min_time_ms = iv.min_time_ms > 0 ? std::fmin(iv.min_time_ms, t) : t;
      iv.max_time_ms = std::fmax(iv.max_time_ms, t);
      log->info("[LLM Performance] {} {} chars: len={}, time={}ms, avg={}ms, samples={}", model_id,
                is_short ? "<100" : "100-300", text_len, whole(t), whole(iv.avg_time_ms), iv.samples);
    } else if (t > kLongBaseMs) {
      const double measured = (static_cast<double>(text_len) - 300.0) / ((t - kLongBaseMs) / 1000.0);
      rec.long_chars_per_sec = 0.8 * rec.long_chars_per_sec + 0.2 * measured;
      const std::uint32_t k = rec.long_samples;
      rec.long_samples = k + 1;
      rec.long_avg_speed =
          k == 0 ? measured : (static_cast<double>(k) * rec.long_avg_speed + measured) / static_cast<double>(k + 1);
      log->info("[LLM Performance] {} >300 chars: len={}, time={}ms, measured={} chars/s, ewma={} chars/s, samples={}",
                model_id, text_len, whole(t), whole(measured), whole(rec.long_chars_per_sec), rec.long_samples);
    } else {
      log->warn("[LLM Performance] {} >300 chars: time={}ms < base {}ms, skipping speed update", model_id, whole(t),
                static_cast<int>(kLongBaseMs));
    }
    rec.last_updated = now_unix_seconds(tracker.env);
    if (tracker.env.inside_lock) tracker.env.inside_lock();
    save(data);
  } catch (...) {
    // The lock is poisoned by now: the tracker stays broken for the rest of the process.
  }
}

// ---- reading ------------------------------------------------------------------------------------

TranscribeStatsMap all_transcribe_stats(PerformanceTracker& tracker) {
  auto g = tracker.data.lock();
  if (!g) return {};
  return (*g)->stats;
}

LlmStatsMap all_llm_stats(LlmPerformanceTracker& tracker) {
  auto g = tracker.data.lock();
  if (!g) return {};
  return (*g)->stats;
}

std::optional<TranscribeStats> transcribe_stats_for(PerformanceTracker& tracker, std::string_view model_id,
                                                    std::string_view device) {
  auto g = tracker.data.lock();
  if (!g) return std::nullopt;
  const auto& stats = (*g)->stats;
  auto it = stats.find(transcribe_stats_key(model_id, device));
  if (it == stats.end()) return std::nullopt;
  return it->second;
}

std::optional<LlmStats> llm_stats_for(LlmPerformanceTracker& tracker, std::string_view model_id) {
  auto g = tracker.data.lock();
  if (!g) return std::nullopt;
  const auto& stats = (*g)->stats;
  auto it = stats.find(std::string(model_id));
  if (it == stats.end()) return std::nullopt;
  return it->second;
}

// ---- estimates ----------------------------------------------------------------------------------

double predict_transcribe_time(PerformanceTracker& tracker, std::string_view model_id, std::string_view device,
                               double audio_duration) {
  double factor = device == "GPU" ? 0.4 : 2.5;
  if (auto g = tracker.data.lock()) {
    const auto& stats = (*g)->stats;
    auto it = stats.find(transcribe_stats_key(model_id, device));
    if (it != stats.end() && it->second.samples >= kSufficientSamples) factor = it->second.avg_rtf;
  }
  return factor * audio_duration;
}

double predict_llm_time(LlmPerformanceTracker& tracker, std::string_view model_id, std::uint32_t text_len) {
  auto g = tracker.data.lock();
  const LlmStats* rec = nullptr;
  if (g) {
    const auto& stats = (*g)->stats;
    auto it = stats.find(std::string(model_id));
    if (it != stats.end()) rec = &it->second;
  }
  if (text_len < 100)
    return rec && rec->short_.samples >= kSufficientSamples ? rec->short_.avg_time_ms : 500.0;
  if (text_len <= 300)
    return rec && rec->medium.samples >= kSufficientSamples ? rec->medium.avg_time_ms : kLongBaseMs;
  const double speed = rec && rec->long_chars_per_sec > 0 ? rec->long_chars_per_sec : kDefaultLongCharsPerSec;
  const double estimate = kLongBaseMs + (static_cast<double>(text_len) - 300.0) / speed * 1000.0;
  if (g)
    perf_log()->debug("[LLM Estimate] {}: len={}, chars_per_sec={}, estimated={}ms", model_id, text_len, whole(speed),
                      whole(estimate));
  return estimate;
}

}  // namespace pelzan::history
