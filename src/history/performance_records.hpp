// The JSON forms of the speed statistics and of the performance commands' requests and
// answers (the record toolkit's readers and writers).
#pragma once

#include <cstdint>
#include <string>

#include "core/json/codec.hpp"
#include "history/performance.hpp"

namespace pelzan::history {

struct EstimateTimeRequest {
  std::string model_id;
  std::string device;
  double audio_duration = 0;
};

struct EstimateLlmTimeRequest {
  std::string model_id;
  std::uint32_t text_len = 0;
};

struct RecordPerformanceRequest {
  std::string model_id;
  std::string device;
  double audio_duration = 0;
  double transcribe_time = 0;
};

struct RecordLlmPerformanceRequest {
  std::string model_id;
  std::uint32_t text_len = 0;
  double process_time = 0;
};

struct EstimateTimeResponse {
  double estimated_time = 0;
  bool has_sufficient_data = false;
  std::uint32_t samples = 0;
  double avg_rtf = 0;
};

struct EstimateLlmTimeResponse {
  double estimated_time = 0;
  bool has_sufficient_data = false;
  std::string interval;
  std::uint32_t samples = 0;
  double avg_time_ms = 0;
};

struct TranscribeStatsAnswer {
  TranscribeStatsMap stats;
};
struct LlmStatsAnswer {
  LlmStatsMap stats;
};

}  // namespace pelzan::history

namespace pelzan::json {

template <>
struct Record<history::TranscribeStats> {
  using T = history::TranscribeStats;
  static constexpr std::string_view name = "TranscribeStats";
  static constexpr auto fields = std::make_tuple(
      field("samples", &T::samples), field("avgRtf", &T::avg_rtf), field("minRtf", &T::min_rtf),
      field("maxRtf", &T::max_rtf), field("lastUpdated", &T::last_updated),
      field("totalAudioDuration", &T::total_audio_duration), field("totalTranscribeTime", &T::total_transcribe_time));
};

template <>
struct Record<history::IntervalStats> {
  using T = history::IntervalStats;
  static constexpr std::string_view name = "IntervalStats";
  static constexpr auto fields =
      std::make_tuple(field("samples", &T::samples), field("avgTimeMs", &T::avg_time_ms),
                      field("minTimeMs", &T::min_time_ms), field("maxTimeMs", &T::max_time_ms));
};

template <>
struct Record<history::LlmStats> {
  using T = history::LlmStats;
  static constexpr std::string_view name = "LlmStats";
  static constexpr auto fields = std::make_tuple(
      field("short", &T::short_), field("medium", &T::medium), field("long", &T::long_),
      field("longCharsPerSec", &T::long_chars_per_sec).defaulted(),
      field("longSamples", &T::long_samples).defaulted(),
      field("longAvgSpeed", &T::long_avg_speed).defaulted(), field("lastUpdated", &T::last_updated));
};

template <>
struct Record<history::EstimateTimeRequest> {
  using T = history::EstimateTimeRequest;
  static constexpr std::string_view name = "EstimateTimeRequest";
  static constexpr auto fields = std::make_tuple(field("modelId", &T::model_id), field("device", &T::device),
                                                 field("audioDuration", &T::audio_duration));
};

template <>
struct Record<history::EstimateLlmTimeRequest> {
  using T = history::EstimateLlmTimeRequest;
  static constexpr std::string_view name = "EstimateLlmTimeRequest";
  static constexpr auto fields = std::make_tuple(field("modelId", &T::model_id), field("textLen", &T::text_len));
};

template <>
struct Record<history::RecordPerformanceRequest> {
  using T = history::RecordPerformanceRequest;
  static constexpr std::string_view name = "RecordPerformanceRequest";
  static constexpr auto fields =
      std::make_tuple(field("modelId", &T::model_id), field("device", &T::device),
                      field("audioDuration", &T::audio_duration), field("transcribeTime", &T::transcribe_time));
};

template <>
struct Record<history::RecordLlmPerformanceRequest> {
  using T = history::RecordLlmPerformanceRequest;
  static constexpr std::string_view name = "RecordLlmPerformanceRequest";
  static constexpr auto fields = std::make_tuple(field("modelId", &T::model_id), field("textLen", &T::text_len),
                                                 field("processTime", &T::process_time));
};

template <>
struct Record<history::EstimateTimeResponse> {
  using T = history::EstimateTimeResponse;
  static constexpr std::string_view name = "EstimateTimeResponse";
  static constexpr auto fields =
      std::make_tuple(field("estimatedTime", &T::estimated_time), field("hasSufficientData", &T::has_sufficient_data),
                      field("samples", &T::samples), field("avgRtf", &T::avg_rtf));
};

template <>
struct Record<history::EstimateLlmTimeResponse> {
  using T = history::EstimateLlmTimeResponse;
  static constexpr std::string_view name = "EstimateLlmTimeResponse";
  static constexpr auto fields =
      std::make_tuple(field("estimatedTime", &T::estimated_time), field("hasSufficientData", &T::has_sufficient_data),
                      field("interval", &T::interval), field("samples", &T::samples),
                      field("avgTimeMs", &T::avg_time_ms));
};

template <>
struct Record<history::TranscribeStatsAnswer> {
  static constexpr std::string_view name = "TranscribeStatsAnswer";
  static constexpr auto fields = std::make_tuple(field("stats", &history::TranscribeStatsAnswer::stats));
};

template <>
struct Record<history::LlmStatsAnswer> {
  static constexpr std::string_view name = "LlmStatsAnswer";
  static constexpr auto fields = std::make_tuple(field("stats", &history::LlmStatsAnswer::stats));
};

}  // namespace pelzan::json
