// The recording commands of a dictation and the small commands around them:
//
//   start_vad_recording    opens the microphone and starts the capture loop for a scene
//   stop_vad_recording     stops it (waiting at most 45 s) and answers RecordingStopResult
//   cancel_recording       throws the recording away; always succeeds unless a lock is poisoned
//   set_streaming_mode     the streaming switch, also for the recording in progress
//   preinit_audio_capture  creates the capture object (loads the voice-activity model) early
//   register_esc_cancel / unregister_esc_cancel   Escape as the global cancel shortcut
//
// All of them work on the capture slot of AppState under its lock; the stop holds it for as
// long as it waits for the capture loop. What they need beyond AppState and AppServices comes
// from the managed DictationEnvironment (dictation.hpp), or its defaults when none is managed.
// Log target "pelzan".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/payloads.hpp"
#include "framework/app.hpp"
#include "core/clock.hpp"
#include "records/shared.hpp"

namespace pelzan::dictation {

inline constexpr std::string_view kVadModelRelativePath = "resources/models/silero_vad_v6.2.1_16k.onnx";
inline constexpr std::string_view kRecorderMicBusy = "RECORDER_MIC_BUSY";
inline constexpr std::string_view kEscapeShortcut = "Escape";
// The trigger key is Right Ctrl, and a key grab sees the modifiers that are down: Escape
// pressed while the trigger is still held arrives as Ctrl+Escape. It is registered beside
// plain Escape for as long as the cancel shortcut is; when another program holds it, only
// plain Escape cancels.
inline constexpr std::string_view kEscapeWithTriggerShortcut = "Ctrl+Escape";

// `owner` is the page that asked: the recording is that page's until it stops it. A start
// that finds the microphone still recording for a page that has ended ends that recording
// (as end_recording_of_page does) and starts anew; one still recording for a live page (or for
// no page) answers RECORDER_MIC_BUSY.
std::expected<void, std::string> start_vad_recording(const framework::App& app, const framework::PageRef& owner,
                                                     const std::string& scene_id,
                                                     const std::optional<std::string>& practice_scene,
                                                     std::optional<std::uint64_t> session);
std::expected<RecordingStopResult, std::string> stop_vad_recording(const framework::App& app);
std::expected<void, std::string> cancel_recording(const framework::App& app);

// What became of a recording whose page ended before it stopped it.
struct OrphanedRecording {
  framework::PageRef page;
  std::string text;                               // what was recognised up to the end
  std::optional<audio::CaptureFailure> failure;
  std::uint32_t duration_secs = 0;
  std::optional<std::uint64_t> audio_ticket;      // the history tap's recording, if one was filed
  std::optional<std::string> history_id;          // the history record it was kept as
  bool audio_kept = false;                        // its audio was kept with that record
  std::optional<std::string> error;               // why it could not be kept
};
// Ends the recording `page` started when that page has ended without stopping it: the stop's
// final recognition, the microphone closed, the text kept in the history as a dictation (with
// its audio where the history keeps audio), the page's Escape shortcut released; nothing is
// delivered to any window. Nothing when no recording runs, another page's runs, or `page` is
// still alive. Blocks for as long as a stop (at most the stop's 45 s).
std::optional<OrphanedRecording> end_recording_of_page(const framework::App& app, const framework::PageRef& page);

// What the key watch tells of a Right Ctrl press, as it happens (the hold listener's number
// for the press and, for the press, when it happened on the steady clock). From the press on the
// capture loop keeps what the microphone hears (it is opened if it was closed, off the caller's
// thread), so that the dictation the page then starts begins at the press; a press whose hold
// is confirmed waits for that start (audio::kPressStartBound at most); one that comes to nothing
// (a chord, a press the desktop could not tell from one, let go before its hold) gives its
// audio back at once and lets go of the microphone it opened. Each returns at once.
void trigger_pressed(const framework::App& app, std::uint64_t press, core::SteadyTime at);
// A press that may have been at `at` (the key watch tells what it was later: a newer press, or
// that it came to nothing): kept as a press is, and a recording still running keeps its own
// audio up to this moment.
void trigger_possible(const framework::App& app, std::uint64_t press, core::SteadyTime at);
void trigger_held(const framework::App& app, std::uint64_t press);
void trigger_came_to_nothing(const framework::App& app, std::uint64_t press);
// Closes the microphone once nothing needs it any more (no recording, pre-roll, waiting start or
// kept press): after a press that came to nothing, or whose audio the capture loop gave back.
// Blocks for the capture lock.
void release_press_microphone(const framework::App& app);
// After a stop that left the microphone open for a moment: closes it once that moment has
// passed on the runtime's clock, unless something needs it by then.
void linger_then_close_microphone(const framework::App& app);

std::expected<void, std::string> set_streaming_mode(const framework::App& app, bool enabled);
std::expected<void, std::string> preinit_audio_capture(const framework::App& app);
std::expected<void, std::string> register_esc_cancel(const framework::App& app);
std::expected<void, std::string> unregister_esc_cancel(const framework::App& app);

// The capture pre-initialisation the shell's start-up thread and the first showing of the
// floating panel run: fills an empty capture slot (loading the voice-activity model), then
// applies the low-latency preference. Errors: the resource lookup's, "poisoned lock: …",
// "Failed to create AudioCapture: …".
std::expected<void, std::string> preload_audio_capture(const framework::App& app);

// The low-latency preference applied to the capture object of AppState, with the microphone
// services of these commands (for the recorder's release of the web microphone). Nothing
// without AppState.
void apply_low_latency_mode(const framework::App& app);

// The microphone commands of the settings page, over the environment's audio host, emitter and
// clock and the application state's capture slot:
//   list_native_microphones  the host's input devices and the stored `nativeMicrophone`
//   start_mic_level_test     the level test of the selected microphone ("mic-level-test" every
//                            50 ms, then "mic-level-test-ended"); "RECORDER_MIC_BUSY" while the
//                            recorder or a recording holds the microphone
//   stop_mic_level_test      stops it, then re-applies the low-latency mode
std::expected<records::MicrophoneList, std::string> list_native_microphones(const framework::App& app);
//                            The test is `owner`'s: end_mic_level_test_of_page stops it when
//                            that page ends.
std::expected<records::MicLevelTestStarted, std::string> start_mic_level_test(const framework::App& app,
                                                                            const framework::PageRef& owner);
void stop_mic_level_test(const framework::App& app);
void end_mic_level_test_of_page(const framework::App& app, const framework::PageRef& page);

// The handler of the registered Escape shortcut: a press marks the dictation cancelled and
// emits "esc-cancel-triggered" (payload null); a release does nothing.
void on_escape_pressed(const framework::App& app, bool pressed);
// A hold the desktop found to be part of a chord once its dictation had begun: cancelled as
// Escape cancels ("esc-cancel-triggered"), logged as what it is.
void cancel_chord_hold(const framework::App& app);
// A press of the dictation key the desktop could not tell from a chord (too short to tell):
// "keyhook:unheld" {started} goes to every page, which tells the user to hold longer; `started`:
// its hold had begun, and its dictation is marked cancelled (the page cancels its recording).
void cancel_unheld_hold(const framework::App& app, bool started);

}  // namespace pelzan::dictation
