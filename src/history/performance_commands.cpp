#include "history/performance_commands.hpp"

#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include "core/json/format.hpp"

namespace pelzan::history {
namespace {

std::shared_ptr<spdlog::logger> command_log() { return config::log_target("pelzan::commands::performance"); }

// ["a", "b"]: the keys as quoted texts.
template <class Map>
std::string key_list(const Map& stats) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : stats) {
    if (!first) out += ", ";
    first = false;
    out += json::debug_quote(key);
  }
  out += "]";
  return out;
}

// A state made without a tracker answers as a broken tracker does.
PerformanceTracker& tracker_of(PerformanceState& state) {
  if (state.tracker) return *state.tracker;
  static PerformanceTracker* const none = [] {
    auto* t = new PerformanceTracker();
    t->data.set_poisoned(true);
    return t;
  }();
  return *none;
}

LlmPerformanceTracker& tracker_of(LlmPerformanceState& state) {
  if (state.tracker) return *state.tracker;
  static LlmPerformanceTracker* const none = [] {
    auto* t = new LlmPerformanceTracker();
    t->data.set_poisoned(true);
    return t;
  }();
  return *none;
}

}  // namespace

EstimateTimeResponse estimate_transcribe_time(PerformanceState& state, const EstimateTimeRequest& request) {
  command_log()->info("[estimate_transcribe_time] model: {}, device: {}, audio: {:.2f}s", request.model_id,
                      request.device, request.audio_duration);
  EstimateTimeResponse out;
  out.estimated_time = predict_transcribe_time(tracker_of(state), request.model_id, request.device, request.audio_duration);
  if (auto rec = transcribe_stats_for(tracker_of(state), request.model_id, request.device)) {
    out.samples = rec->samples;
    out.avg_rtf = rec->avg_rtf;
    out.has_sufficient_data = rec->samples >= 3;
  }
  return out;
}

EstimateLlmTimeResponse estimate_llm_time(LlmPerformanceState& state, const EstimateLlmTimeRequest& request) {
  command_log()->info("[estimate_llm_time] model: {}, text_len: {}", request.model_id, request.text_len);
  const double estimate_ms = predict_llm_time(tracker_of(state), request.model_id, request.text_len);
  EstimateLlmTimeResponse out;
  out.estimated_time = estimate_ms / 1000.0;
  out.interval = std::string(llm_interval_name(request.text_len));
  if (auto rec = llm_stats_for(tracker_of(state), request.model_id)) {
    const IntervalStats& iv = out.interval == "short" ? rec->short_ : out.interval == "medium" ? rec->medium : rec->long_;
    out.samples = iv.samples;
    out.avg_time_ms = iv.avg_time_ms;
    out.has_sufficient_data = iv.samples >= 3;
  } else {
    out.avg_time_ms = estimate_ms;
  }
  return out;
}

TranscribeStatsAnswer get_performance_stats(PerformanceState& state) {
  auto log = command_log();
  log->info("[get_performance_stats] ========== CALLED ==========");
  TranscribeStatsAnswer out{all_transcribe_stats(tracker_of(state))};
  log->info("[get_performance_stats] Stats keys: {}, count: {}", key_list(out.stats), out.stats.size());
  return out;
}

LlmStatsAnswer get_llm_performance_stats(LlmPerformanceState& state) {
  auto log = command_log();
  log->info("[get_llm_performance_stats] ========== CALLED ==========");
  LlmStatsAnswer out{all_llm_stats(tracker_of(state))};
  log->info("[get_llm_performance_stats] Stats keys: {}, count: {}", key_list(out.stats), out.stats.size());
  return out;
}

void record_performance(PerformanceState& state, const RecordPerformanceRequest& request) {
  command_log()->info("[record_performance] model: {}, device: {}, audio: {:.2f}s, transcribe: {:.2f}s",
                      request.model_id, request.device, request.audio_duration, request.transcribe_time);
  record_transcribe_sample(tracker_of(state), request.model_id, request.device, request.audio_duration,
                           request.transcribe_time);
}

void record_llm_performance(LlmPerformanceState& state, const RecordLlmPerformanceRequest& request) {
  command_log()->info("[record_llm_performance] model: {}, text_len: {}, process_time: {:.0f}ms", request.model_id,
                      request.text_len, request.process_time);
  record_llm_sample(tracker_of(state), request.model_id, request.text_len, request.process_time);
}

}  // namespace pelzan::history
