// The answer of stop_vad_recording and its JSON form: {"text":…,"failure":…,"finalMs":…}, keys
// in this order, no others, no white space; `failure` is null or "microphone", "recognition",
// "timeout". The payloads of the events the capture loop sends while a dictation records
// (streaming-partial-update, streaming-final-update, transcription-result,
// streaming-recording-stopped, vad-status, streaming-error) are written by the capture loop
// itself (audio/recognition_queue.hpp, audio/capture_loop.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/transcript.hpp"
#include "core/json/codec.hpp"
#include "records/shared.hpp"

namespace pelzan::dictation {

struct RecordingStopResult {
  std::string text;
  std::optional<audio::CaptureFailure> failure;
  std::uint64_t final_ms = 0;
  // The history tap's recording of this dictation, filed by this stop (absent: none). The next
  // dictation's start clears the tap's last ticket, so a page that starts again at once reads
  // its ticket here rather than asking after the stop.
  std::optional<std::uint64_t> audio_ticket;
  bool operator==(const RecordingStopResult&) const = default;
};

std::string recording_stop_result_to_json(const RecordingStopResult& result);

}  // namespace pelzan::dictation

namespace pelzan::json {

template <>
struct Record<dictation::RecordingStopResult> {
  static constexpr std::string_view name = "RecordingStopResult";
  static constexpr auto fields = std::make_tuple(field("text", &dictation::RecordingStopResult::text),
                                                 field("failure", &dictation::RecordingStopResult::failure).optional(),
                                                 field("finalMs", &dictation::RecordingStopResult::final_ms),
                                                 field("audioTicket", &dictation::RecordingStopResult::audio_ticket)
                                                     .optional()
                                                     .skip_if_none());
};

}  // namespace pelzan::json
