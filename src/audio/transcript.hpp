// The transcript of the running recording: what the capture loop, its recognition tasks and
// the streaming worker write while a dictation records, and what its stop reads. The capture
// object keeps it behind a lock (AudioCapture::recording_draft) shared with those threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/shared.hpp"

namespace pelzan::audio {

// What went wrong in a recording ("microphone", "recognition", "timeout").
using CaptureFailure = records::RecordingFailure;

// The latest results of one speech segment. A missing entry reads as the default value.
struct SegmentText {
  std::string text;       // latest accepted result
  std::string last_text;  // latest non-empty accepted result
  std::uint32_t version = 0;
  bool is_final = false;
  bool failed = false;
};

struct StreamingTranscript {
  std::optional<std::string> full_text;  // the streaming recogniser's text
  std::map<std::uint32_t, SegmentText> segments;
  std::uint64_t final_ms = 0;
  std::optional<CaptureFailure> failure;

  // Back to the state of a new recording: no text, no segments, final time 0, no failure.
  void reset() { *this = StreamingTranscript{}; }
};

}  // namespace pelzan::audio
