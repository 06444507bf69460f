// The dictation session's recording side: the recording commands (start, stop, cancel, the
// streaming switch, capture pre-initialisation, the Escape cancel shortcut), the recognition
// call every captured segment passes through (local model or cloud, then script conversion
// and dictionary correction), `transcribe_audio` with its WAV reader, and the capture loop's
// services built from the application's.
//
// The application may manage one DictationEnvironment (app.manage) to choose the audio host,
// the clock, the emitter and the neighbours the commands call; without one, the defaults
// below apply (PortAudio, the system clock, the application's events, the modules that exist
// and no-ops for those that do not yet).
//
//   recording_commands.hpp   the front-end commands
//   recognition.hpp          transcribe_captured_audio, transcribe_audio, post-processing
//   cloud_asr.hpp            the cloud recognition request
//   script_convert.hpp       OpenCC script conversion
//   wav.hpp                  upload body and file reader
//   loop_services.hpp        the capture loop's services
//   payloads.hpp             RecordingStopResult
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_host.hpp"
#include "audio/capture.hpp"
#include "audio/events.hpp"
#include "audio/stream_router.hpp"
#include "config/services.hpp"
#include "core/clock.hpp"
#include "dictation/cloud_asr.hpp"
#include "dictation/recognition.hpp"
#include "dictation/recording_commands.hpp"
#include "framework/app.hpp"

namespace pelzan::dictation {

struct OrphanedRecording;  // recording_commands.hpp

// The neighbours the recording commands call. Empty members take the default named beside them.
struct RecordingHooks {
  std::function<bool()> recorder_is_recording;  // the recorder holds the microphone; default false
  std::function<bool()> web_mic_is_claimed;     // a recorder window's web audio holds it; default false
  std::function<void()> stop_mic_level_test;    // default audio::stop_mic_level_test_worker
  // The cloud warm-up at a dictation start (not awaited); default: the audio module's prewarm
  // task with the session of the environment.
  std::function<void(const config::AppServices*)> start_cloud_warmup;
  std::function<void()> clear_cursor_context;              // default nothing
  std::function<void()> detect_scene_async;                // default nothing
  std::function<void(std::string_view word)> set_current_scene;  // default nothing
  std::function<bool()> low_latency_preroll;               // default load_settings()
  std::function<void(bool requested)> audio_history_enabled;  // default history::audio_history_enabled
  std::function<void()> apply_recording_audio_mode;        // default audio::apply_recording_audio_mode
  std::function<void()> restore_muted_audio;               // default audio::restore_muted_audio
  std::function<void()> request_dictation_cancel;          // the draft session's cancel; default nothing
  // Binds Escape through the desktop itself for the length of a recording (a Wayland session,
  // where the global shortcut's X11 grab sees no key while a Wayland window has the focus):
  // `pressed` runs on each press; the answer owns the binding (nothing: not bound that way).
  // Default nothing.
  std::function<std::shared_ptr<void>(std::function<void()> pressed)> bind_desktop_escape;
  std::function<std::optional<std::uint64_t>()> history_tap_take;  // default audio::history_tap_take
  std::function<void()> history_tap_reset;                 // default audio::history_tap_reset
  // The voice-activity model file; default config::resolve_resource_path of the shipped path.
  std::function<std::expected<std::filesystem::path, std::string>()> vad_model_path;
  // `segmentTranscribe` of config.json; default load_config() (unreadable: on).
  std::function<bool()> segment_transcribe;
  // Tells the user what became of a recording whose page ended before it stopped it (after
  // it was kept); default nothing.
  std::function<void(const framework::App&, const OrphanedRecording&)> orphaned_recording_ended;
};

using CaptureFactory =
    std::function<std::expected<audio::AudioCapture, std::string>(const framework::App&, const std::filesystem::path&)>;

inline constexpr core::Millis kMicrophoneLinger{1000};

struct DictationEnvironment {
  std::shared_ptr<audio::AudioHost> host;              // default audio::portaudio_host()
  std::shared_ptr<const core::Clock> clock;            // default the system clock
  std::shared_ptr<audio::EventEmitter> events;         // default the application's events
  std::shared_ptr<const CloudSession> session;         // default: the cloud account's session
  std::shared_ptr<const DictionaryCorrection> correction;  // default dictionary_correction()
  // Starts the streaming worker of a streaming recording. Empty: the capture loop's own
  // streaming worker over the application's model manager.
  std::function<bool(audio::StreamReceiver, std::string scene_id, std::optional<std::uint64_t> session)>
      start_streaming_worker;
  // Makes the capture object; default default_capture_factory().
  CaptureFactory make_capture;
  RecordingHooks hooks;
  // How long the microphone stays open after a stop that nothing else needs it for (0: closed
  // at once). A press in that moment finds it open: reopening it takes the sound server a tenth
  // of a second or more before audio flows, and the press's first word would be lost. Nothing
  // heard meanwhile is kept unless a press comes.
  core::Millis microphone_linger{kMicrophoneLinger};
};

// The managed environment, or the process-wide default one.
std::shared_ptr<const DictationEnvironment> dictation_environment(const framework::App& app);

// AudioCapture::create with the environment's host, clock and emitter and the capture loop
// over make_loop_services (the application's AppServices and streaming switch).
std::expected<audio::AudioCapture, std::string> default_capture_factory(const framework::App& app,
                                                                        const std::filesystem::path& vad_model);

// What a capture object's loop runs when it gave back the audio of a press no start claimed:
// lets go of the microphone (release_press_microphone) on the blocking pool.
std::function<void()> press_given_back(const framework::App& app);

// The recognition environment of the application: its clock, cloud session, correction and
// the model-loading events to its windows.
RecognitionEnvironment recognition_environment(const framework::App& app);

}  // namespace pelzan::dictation
