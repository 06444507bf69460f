// The capture object: the program's single holder of microphone capture for dictations.
//
// AudioCapture lives in the capture slot of the application state (CaptureSlot below) and is
// reused from one dictation to the next. It owns the voice-activity detector, the identity of
// the open microphone and two threads:
//
//   microphone worker   owns the input stream of the audio host; its data callback turns each
//                       buffer into one mono float AudioChunk (scaled into [-1, 1)) and queues
//                       it on the audio channel; its error callback queues StreamError.
//   capture loop        started by the worker once the stream plays, detached; it reads the
//                       audio channel and the command channel. The loop itself is not part of
//                       this object: the environment hands it in as a CaptureLoop function,
//                       which gets a CaptureLoopContext (channels, shared flags, transcript,
//                       detector, emitter, clock) and returns the session to report as
//                       interrupted (or nothing); anything else of the application it needs
//                       (model manager, streaming switch) the function brings along itself.
//                       When it returns, its thread closes both channels and signals the
//                       worker: Interrupted{session} or Close.
//
// Every operation below runs with the capture slot's lock held by the caller.
//
//   open()               ensures a worker runs on the selected device (reuses a running one on
//                        the same device, or any running one during a recording; replaces a
//                        finished one; reopens on a device change only when idle). It waits
//                        for the worker's start reply at most `start_reply_limit` (15 s by
//                        default), not for ever: a hung audio back end must not freeze every
//                        dictation command behind the capture lock.
//   start(scene_id)      resets the transcript and sends Start{session, scene_id}; recording().
//   close_microphone()   sends Shutdown, waits for the worker to end, forgets the device.
//   send(command)        any other command (Stop, Cancel, SetStreaming) for the dictation side;
//                        fails with "sending on a closed channel" once the loop has ended.
//
// After an Interrupted signal the worker emits "pelzan-capture-interrupted" with the session
// number as payload. Log target "pelzan::audio::capture".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_host.hpp"
#include "audio/events.hpp"
#include "audio/press.hpp"
#include "audio/transcript.hpp"
#include "audio/vad.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::audio {

class LevelTestRegistry;

// ---- messages -----------------------------------------------------------------------------------

// Mono samples at the microphone's native rate, stamped with their arrival (Unix ms, 0 before
// the epoch, and on the steady clock: the epoch there means not stamped, and the capture loop
// stamps it when it takes the chunk).
// GCC 12 reports the implicit move of a chunk inside a variant as maybe uninitialised when it
// is inlined into a channel receive (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct AudioChunk {
  std::vector<float> samples;
  std::uint64_t arrival_ms = 0;
  core::SteadyTime at{};
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
struct AudioPaused {};       // sent once when the callback first finds capture_paused set
struct AudioStreamError {};  // the stream reported an error
using AudioMessage = std::variant<AudioChunk, AudioPaused, AudioStreamError>;

struct CaptureStart {
  std::optional<std::uint64_t> session;
  std::string scene_id;
  // When the start was asked for (Unix ms), for a start that waited while the last recording
  // stopped: the audio heard since then (and the pre-roll's 400 ms before it) begins this one.
  std::optional<std::int64_t> asked_at_ms;
  // Keeps the start counted among those waiting until the loop has taken it (may be null).
  std::shared_ptr<void> waiting;
  // The Right Ctrl press this start was claimed for (see press.hpp): the recording begins with
  // what the loop kept from that press, whenever the start itself arrives.
  std::optional<core::SteadyTime> from_press;
};
struct CaptureStop {
  core::OneShot<std::vector<float>>::Sender reply;  // the recording's speech samples
};
struct CaptureCancel {};
struct CaptureShutdown {};
struct CaptureSetStreaming {
  bool enabled = false;
};
using CaptureCommand = std::variant<CaptureStart, CaptureStop, CaptureCancel, CaptureShutdown, CaptureSetStreaming>;

// What the microphone worker waits for.
struct MicWorkerSignal {
  enum class Kind { Close, Interrupted };
  Kind kind = Kind::Close;
  std::uint64_t session = 0;  // for Interrupted
};

// ---- shared records -------------------------------------------------------------------------------

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// How many dictation starts wait for the capture slot (the application state's count). While
// any waits, a stop keeps the microphone open and the loop keeps what it hears for that start.
using SharedCount = std::shared_ptr<std::atomic<std::uint32_t>>;
using SharedTranscript = std::shared_ptr<core::Poisonable<StreamingTranscript>>;
// The voice-activity layer behind its lock (a VadLayer over the Silero detector).
using SharedVad = std::shared_ptr<core::Poisonable<std::unique_ptr<VadModel>>>;

// What the capture loop gets from the microphone worker.
struct CaptureLoopContext {
  std::uint32_t sample_rate = 0;
  SharedVad vad;
  core::Channel<AudioMessage> audio;        // read by the loop
  core::Channel<CaptureCommand> commands;   // read by the loop
  SharedFlag capture_paused;                // set by the loop while it stops; read by the callback
  SharedFlag preroll_enabled;
  SharedTranscript recording_draft;
  SharedFlag worker_given_up;
  std::shared_ptr<EventEmitter> events;  // the capture object's (may be null)
  std::shared_ptr<const core::Clock> clock;
  SharedCount starts_waiting;  // may be null: no start ever waits
  // The Right Ctrl press whose audio is kept (may be null: none ever is), and what tells the
  // application that the loop gave a press's audio back because no start claimed it in time
  // (run on the loop's thread: it must not wait; may be empty).
  std::shared_ptr<PressKeeper> press;
  std::function<void()> press_given_back;
};

// Runs the capture loop on its thread; answers the session to report as interrupted (the audio
// ended while a recording with a session number ran), or nothing.
using CaptureLoop = std::function<std::optional<std::uint64_t>(CaptureLoopContext&)>;

// What a capture object needs of the application.
struct CaptureEnvironment {
  std::shared_ptr<AudioHost> host;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const core::Clock> clock = core::system_clock();
  CaptureLoop loop;
  // The preferred microphone; empty function: load_settings().native_microphone.
  std::function<std::string()> preferred_microphone;
  // The level tests that start() stops; nothing: the process-wide registry.
  std::shared_ptr<LevelTestRegistry> level_tests;
  core::Millis start_reply_limit{15'000};
  // The starts waiting for the capture slot (null: none is counted).
  SharedCount starts_waiting;
  // The press whose audio the loop keeps, and the word that it gave one back (see
  // CaptureLoopContext); null and empty: no press is ever kept.
  std::shared_ptr<PressKeeper> press;
  std::function<void()> press_given_back;
};

// ---- the capture object -------------------------------------------------------------------------

class AudioCapture {
 public:
  // The Silero detector (thresholds 0.5 / 0.35) on the model file inside the sensitivity layer.
  // Error: "Failed to create SileroVad: " and the detector's error.
  static std::expected<AudioCapture, std::string> create(CaptureEnvironment env, const std::filesystem::path& vad_model);
  // Any detector, used as given (tests, tools).
  static AudioCapture with_vad(CaptureEnvironment env, std::unique_ptr<VadModel> vad);

  AudioCapture(AudioCapture&&) noexcept;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();  // closes the microphone

  std::expected<void, std::string> open();
  std::expected<void, std::string> start(std::string_view scene_id);
  void close_microphone();
  std::expected<void, std::string> send(CaptureCommand command);

  // The session number of the dictation about to start, copied into Start.
  std::optional<std::uint64_t> session() const;
  void set_session(std::optional<std::uint64_t> session);
  // When the dictation about to start was asked for (Unix ms) and the handle that counts it
  // among the starts waiting, moved into the next Start only.
  void set_asked_at(std::optional<std::int64_t> unix_ms, std::shared_ptr<void> waiting = {});
  // The press the dictation about to start was claimed for, moved into the next Start only.
  void set_from_press(std::optional<core::SteadyTime> at);

  // From a successful start() until the recording is stopped, cancelled or the microphone closed.
  bool recording() const;
  void set_recording(bool recording);

  bool has_worker() const;      // a microphone worker exists (perhaps finished)
  bool worker_running() const;  // a worker exists and has not finished
  bool has_command_channel() const;
  std::optional<std::string> device_name() const;

  const SharedFlag& preroll_enabled() const;
  const SharedFlag& worker_given_up() const;
  const SharedTranscript& recording_draft() const;
  const SharedVad& vad() const;

  struct State;

 private:
  explicit AudioCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The capture slot of the application state: at most one capture object.
using CaptureSlot = core::Poisonable<std::optional<AudioCapture>>;

struct OpenStartFailure {
  std::string message;
  bool discard = false;  // the caller removes the capture from the slot
};

// The dictation start: open (failure: "Failed to open microphone: …", discard), SetStreaming
// true when `streaming` ("Failed to set streaming mode: …"), start ("Failed to start
// recording: …"); a failure after the open closes the microphone.
std::expected<void, OpenStartFailure> open_and_start_capture(AudioCapture& capture, bool streaming,
                                                             std::string_view scene_id);

// ---- conversion ---------------------------------------------------------------------------------

// One buffer to mono floats in `out` (cleared first): 16-bit × 2^-15, 32-bit × 2^-31, float
// unchanged; with n channels each complete frame becomes the mean of its samples (a trailing
// incomplete frame is dropped). A channel count of 0 counts as 1. Formats other than I16, I32
// and F32 give nothing.
void mix_to_mono(const InputData& data, std::uint16_t channels, std::vector<float>& out);

// The worker's data callback for `format` (I16, I32 or F32; nothing for any other): one Chunk
// per buffer, or a single Paused while `capture_paused` is set.
std::optional<DataCallback> make_chunk_callback(SampleFormat format, std::uint16_t channels,
                                                core::Channel<AudioMessage> audio, SharedFlag capture_paused,
                                                std::shared_ptr<const core::Clock> clock);

}  // namespace pelzan::audio
