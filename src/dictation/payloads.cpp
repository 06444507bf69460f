#include "dictation/payloads.hpp"

namespace pelzan::dictation {

std::string recording_stop_result_to_json(const RecordingStopResult& result) { return json::to_text(result); }

}  // namespace pelzan::dictation
