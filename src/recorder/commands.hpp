// The recorder's commands as the front end calls them (src/dispatch binds them to their rows).
// Each answers its value or an error text that begins "RECORDER_".
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include <functional>
#include <optional>
#include <vector>

#include "audio/recorder_segment.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "recorder/records.hpp"

namespace pelzan::recorder {

// ---- recordings --------------------------------------------------------------------------------

struct RecorderSnapshot {
  std::optional<Record> active;
  std::vector<Record> history;
  bool auto_summary = false;
};

// What the recorder's commands take from the application besides its managed states; an
// application (or a test) may manage one. Empty members: the defaults named beside them.
struct RecorderEnvironment {
  // The re-transcription's recognition (default: the dictation's recognition call over the
  // application's AppServices, waiting for a dictation on AppState's capture slot).
  std::function<audio::RecorderSegmentServices(const framework::App&)> segment_services;
};

// This platform records no long recordings: always "RECORDER_UNSUPPORTED".
std::expected<Record, std::string> recorder_start(const framework::App& app, const std::string& lang);
void recorder_stop(const framework::App& app, const std::string& id);
std::expected<RecorderSnapshot, std::string> recorder_snapshot(const framework::App& app);
std::expected<void, std::string> recorder_retry_transcript(const framework::App& app, const std::string& id);
std::expected<void, std::string> recorder_copy(const framework::App& app, const std::string& id);
std::expected<void, std::string> recorder_delete(const framework::App& app, const std::string& id);
// Takes no claim on this platform: null.
std::optional<std::string> claim_web_mic(const framework::Window& window, const framework::App& app);
void release_web_mic(const framework::Window& window, const framework::App& app, const std::string& token);
// Called when a window is destroyed: clears a claim of that window, then applies the
// low-latency mode on a blocking worker.
void release_web_mic_claim(const framework::App& app, std::string_view window_label);

// The retry rule: "failed" or "empty", audio kept, and a blank transcript or one of the three
// error codes (byte for byte).
bool is_retryable(const Record& record);
// Steps 3–4 of the retry on the record as loaded: the rule, then "transcribing" without an
// error stored; "RECORDER_NOT_FOUND" when the recording went away since it was loaded.
std::expected<Record, std::string> begin_retranscription(Record loaded);
// The segment services of the re-transcription: the managed RecorderEnvironment's, else the
// defaults.
audio::RecorderSegmentServices recorder_segment_services(const framework::App& app);

// ---- summaries ---------------------------------------------------------------------------------

// Asks the user, in a confirm box owned by `window`, to send a transcript to `label`; true only
// when the confirm button was pressed (closing, cancelling or a lost answer are false).
bool confirm_summary_consent(const framework::Window& window, std::string_view lang, std::string_view label,
                             bool automatic);

using SummaryAnswer = std::function<void(std::expected<void, std::string>)>;

// The two summary commands as the dispatcher runs them: they queue behind the consent lock
// without holding a thread and answer through `done` (from a blocking worker).
void recorder_summarize_later(const framework::Window& window, std::string id, std::string lang, SummaryAnswer done);
void recorder_set_auto_summary_later(const framework::Window& window, bool enabled, std::string lang,
                                     SummaryAnswer done);

// Summarises one recording after the user confirmed; null also when the user declined.
// (Waits for the answer of recorder_summarize_later.)
std::expected<void, std::string> recorder_summarize(const framework::Window& window, const std::string& id,
                                                    const std::string& lang);
// Switches automatic summaries on (after a confirm box) or off.
std::expected<void, std::string> recorder_set_auto_summary(const framework::Window& window, bool enabled,
                                                           const std::string& lang);

// ---- locks -------------------------------------------------------------------------------------

// Held by recorder_retry_transcript and recorder_delete for their whole run and by
// recorder_summarize from the confirmation until its run is started. Taken after the summary
// consent lock and before the store's own locking.
std::mutex& recorder_operation_lock();

}  // namespace pelzan::recorder

namespace pelzan::json {
template <>
struct Record<recorder::RecorderSnapshot> {
  using T = recorder::RecorderSnapshot;
  static constexpr std::string_view name = "RecorderSnapshot";
  static constexpr auto fields = std::make_tuple(field("active", &T::active).optional(), field("history", &T::history),
                                                 field("autoSummary", &T::auto_summary));
};
}  // namespace pelzan::json
