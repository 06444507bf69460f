// The records that travel with one recognition: what the caller asks for (TranscribeOptions)
// and what comes back (RecognitionResult, with its timed segments), and their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/json/codec.hpp"

namespace pelzan::asr {

// How one run stands to the runs around it.
struct RunPass {
  // The samples begin an utterance that goes on: the next run over it, whose samples begin
  // with these, continues this run's work instead of starting over (a partial recognition).
  bool goes_on = false;
  // Cancelling it stops the run within 100 ms of audio ("operation aborted").
  core::CancelToken cancel;
};

// Options handed with the samples to a recognition. The backend over the recognition library
// reads only the language and the pass.
struct TranscribeOptions {
  std::string language;                     // "auto" or empty: let the model decide
  std::optional<std::string> initial_prompt;
  bool translate = false;
  RunPass pass;
};

struct RecognitionSegment {
  std::string text;
  float start = 0;
  float end = 0;
  bool operator==(const RecognitionSegment&) const = default;
};

struct RecognitionResult {
  std::string text;
  std::optional<std::string> language;  // written as null when absent
  std::vector<RecognitionSegment> segments;
  bool operator==(const RecognitionResult&) const = default;
};

}  // namespace pelzan::asr

namespace pelzan::json {

// {"text": "...", "start": 0.5, "end": 1.25}; a start or end that is not finite is written null.
template <>
struct Record<asr::RecognitionSegment> {
  static constexpr std::string_view name = "RecognitionSegment";
  static constexpr auto fields = std::make_tuple(field("text", &asr::RecognitionSegment::text),
                                                 field("start", &asr::RecognitionSegment::start),
                                                 field("end", &asr::RecognitionSegment::end));
};

// {"text": "...", "language": null, "segments": []}
template <>
struct Record<asr::RecognitionResult> {
  static constexpr std::string_view name = "RecognitionResult";
  static constexpr auto fields = std::make_tuple(field("text", &asr::RecognitionResult::text),
                                                 field("language", &asr::RecognitionResult::language).optional(),
                                                 field("segments", &asr::RecognitionResult::segments));
};

}  // namespace pelzan::json
