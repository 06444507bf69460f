// Recognition of one segment of a long recording of the recorder, through the same
// whole-utterance recognition call that the capture loop's segments use (scene "recorder").
// A dictation that records has the microphone and the model first: the segment waits for it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "audio/recognition_queue.hpp"
#include "core/clock.hpp"

namespace pelzan::audio {

inline constexpr std::string_view kRecorderAsrFailed = "RECORDER_ASR_FAILED";
inline constexpr std::string_view kRecorderScene = "recorder";
inline constexpr core::Millis kRecorderDictationPoll{100};

struct RecorderSegmentServices {
  // The recorder's load_recording: true when the record exists, false when there is none, or
  // the store's error text (answered unchanged).
  std::function<std::expected<bool, std::string>(std::string_view recording_id)> recording_exists;
  // The application state's capture slot (null: no dictation to wait for).
  std::shared_ptr<CaptureSlot> capture_slot;
  // The recognition call (null or unavailable: the segment fails).
  std::shared_ptr<SegmentRecogniser> recogniser;
  std::shared_ptr<const core::Clock> clock = core::system_clock();
};

// Recognises `samples` and appends the trimmed text to `transcript` (after an empty line when
// the transcript holds text already; nothing for a blank text); then empties `samples`.
// Errors: the store's text, or "RECORDER_ASR_FAILED" for a missing record and for any
// recognition failure (samples and transcript stay as they were).
std::expected<void, std::string> recorder_transcribe_segment(std::string_view recording_id,
                                                             const RecorderSegmentServices& services,
                                                             std::string& transcript, std::vector<float>& samples);

}  // namespace pelzan::audio
