// The performance commands of the front end: the two estimates, the two statistics sets and
// the two sample recorders. None has an error of its own: without a record or with a broken
// tracker they answer the defaults, an empty map or nothing.
#pragma once

#include "history/performance_records.hpp"

namespace pelzan::history {

EstimateTimeResponse estimate_transcribe_time(PerformanceState& state, const EstimateTimeRequest& request);
EstimateLlmTimeResponse estimate_llm_time(LlmPerformanceState& state, const EstimateLlmTimeRequest& request);
TranscribeStatsAnswer get_performance_stats(PerformanceState& state);
LlmStatsAnswer get_llm_performance_stats(LlmPerformanceState& state);
void record_performance(PerformanceState& state, const RecordPerformanceRequest& request);
void record_llm_performance(LlmPerformanceState& state, const RecordLlmPerformanceRequest& request);

}  // namespace pelzan::history
