// The capture loop's audio path: device-rate chunks become fixed 512-sample frames of 16 kHz
// mono audio, and between dictations the last 400 ms are kept as pre-roll.
//
//   Resampler      libsoxr (high quality, minimum phase, so the first run already answers
//                  audio) over fixed input blocks of floor(rate × 0.032) frames (1,536 at
//                  48 kHz, 1,411 at 44.1 kHz, 256 at 8 kHz); each run's output (about 512
//                  samples, 32 ms) is one frame; a remainder waits for the next chunk;
//                  flush() pads a remainder with zeros to one block.
//   FrameBlocker   cuts a 16 kHz device's own chunks, whatever their length, into frames of
//                  exactly 512 samples like the resampled ones, so the frame-count rules of
//                  the voice-activity layer and the segmentation hold for every device rate;
//                  flush() hands on a short tail.
//   PreRollRing    the last floor(rate × 400 / 1000) device-rate samples.
//
// Between recordings the loop also keeps the chunks it hears, with their arrival stamps: the
// pre-roll's 400 ms of them when pre-roll is on, those from a Right Ctrl press on while that
// press is kept (press.hpp: from 20 ms before it, or 400 ms with pre-roll), and while a
// dictation start waits for the capture slot (a press during the last recording's final
// recognition) all of them, at most kCarriedAudioLimitSecs of audio. A start claimed for a
// press begins with those heard from that press on; any other start with those that arrived
// from 400 ms before it was asked for, so that nothing said after a press during a stop is lost.
// They all came after the last recording's stop had taken its audio, so none of it is heard
// twice: while a recording runs, what is heard from a newer press on is kept aside for that
// press (a press right after a release, before the stop reached the loop), its stop takes the
// recording's audio only up to that press, and a press that comes to nothing hands what was kept
// aside back to the recording.
//
// Log target "pelzan::audio::capture".
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/recognition_queue.hpp"
#include "audio/segmenter.hpp"
#include "audio/stream_router.hpp"
#include "audio/streaming_worker.hpp"

namespace pelzan::audio {

inline constexpr std::uint32_t kTargetRate = 16'000;
inline constexpr std::int64_t kPreRollMillis = 400;
inline constexpr std::uint32_t kCarriedAudioLimitSecs = 60;
inline constexpr std::size_t kFrameSamples = 512;

// floor(sample_rate × 0.032), computed in double precision and truncated.
std::size_t resampler_block_size(std::uint32_t sample_rate);
// floor(sample_rate × 400 / 1000) in integers.
std::size_t pre_roll_capacity(std::uint32_t sample_rate);

using FrameSink = std::function<void(std::span<const float>)>;

class Resampler {
 public:
  static std::expected<Resampler, std::string> create(std::uint32_t sample_rate);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  std::size_t block_size() const { return block_; }
  std::size_t pending() const { return input_.size(); }
  // Appends to the waiting input and resamples every complete block; each output goes to sink.
  void push(std::span<const float> samples, const FrameSink& sink);
  // A non-empty remainder padded with zeros to one block and resampled once more.
  void flush(const FrameSink& sink);

 private:
  struct Impl;
  Resampler(std::unique_ptr<Impl> impl, std::size_t block);
  void run_block(std::span<const float> block, const FrameSink& sink);
  std::unique_ptr<Impl> impl_;
  std::size_t block_ = 0;
  std::vector<float> input_;
  std::vector<float> output_;
};

class FrameBlocker {
 public:
  explicit FrameBlocker(std::size_t frame = kFrameSamples) : frame_(frame) {}
  void push(std::span<const float> samples, const FrameSink& sink);
  // The short tail, if any, as one last frame.
  void flush(const FrameSink& sink);
  void clear() { pending_.clear(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::size_t frame_;
  std::vector<float> pending_;
};

class PreRollRing {
 public:
  explicit PreRollRing(std::size_t capacity) : capacity_(capacity) {}
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return ring_.size(); }
  // The last min(len, capacity) samples, oldest dropped to stay within the capacity.
  void push(std::span<const float> samples);
  // The whole content, oldest first; the ring becomes empty.
  std::vector<float> take();
  void clear() { ring_.clear(); }

 private:
  std::size_t capacity_;
  std::deque<float> ring_;
};

// The pre-roll followed by the chunk's samples.
std::vector<float> prepend_pre_roll(std::span<const float> pending, std::span<const float> chunk);

// A chunk's samples end at its steady stamp `at` and span samples / rate before it. Splits off
// and answers the part heard from `cut` on (stamped like the chunk); `chunk` keeps the part
// before it.
AudioChunk split_chunk_at(AudioChunk& chunk, core::SteadyTime cut, std::uint32_t sample_rate);

// The device-rate to 16 kHz frame path: resampler (when the rate is not 16 kHz) and blocker.
class SixteenKhzPath {
 public:
  static std::expected<SixteenKhzPath, std::string> create(std::uint32_t sample_rate);
  void push(std::span<const float> samples, const FrameSink& sink);
  // End of a recording: the resampler's remainder and the blocker's tail go out.
  void flush(const FrameSink& sink);
  bool resampling() const { return resampler_ != nullptr; }
  std::size_t resampler_pending() const { return resampler_ ? resampler_->pending() : 0; }
  std::size_t blocker_pending() const { return blocker_.pending(); }

 private:
  std::unique_ptr<Resampler> resampler_;
  FrameBlocker blocker_;
};

// What the loop needs of the rest of the application; every member may be empty.
struct LoopServices {
  // The whole-utterance recognition of segments (null: tasks fail as "AppServices not available").
  std::shared_ptr<SegmentRecogniser> recogniser;
  // The application's streaming switch, read at every Start (nothing: keep the loop's value).
  std::function<std::optional<bool>()> streaming_switch;
  // Whether the scene's model file can stream (nothing: no model path for the scene).
  std::function<std::optional<bool>(std::string_view scene_id)> scene_model_streams;
  // Loads the scene's model (runs on a thread of its own).
  std::function<void(std::string_view scene_id, std::optional<std::uint64_t> session)> prepare_scene_model;
  // A fresh recognition session after a stop.
  std::function<void()> refresh_session;
  // Starts the streaming worker of a streaming recording on the receiver (false: no services,
  // the recording falls back to segments).
  std::function<bool(StreamReceiver receiver, std::string scene_id, std::optional<std::uint64_t> session)>
      start_streaming_worker;
  // The model manager as the streaming worker sees it. When set, a streaming Start runs the
  // worker itself (streaming_worker_loop on its own thread, with the loop's transcript, emitter
  // and clock) and a stop waits for that thread; start_streaming_worker is then not used.
  std::shared_ptr<StreamingModelSource> streaming_models;
};

inline constexpr core::Millis kDeadStreamAfter{5'000};
inline constexpr core::Millis kStreamFinalizeBudget{30'000};
inline constexpr core::Millis kSegmentWaitBudget{10'000};
inline constexpr core::Millis kPlainDrainWait{50};
inline constexpr core::Millis kStopReplyBudget{45'000};

// The capture loop of one open microphone. run() is the thread body; pass() is one pass (the
// tests drive it directly).
class VadCaptureLoop {
 public:
  static std::expected<std::unique_ptr<VadCaptureLoop>, std::string> create(CaptureLoopContext& ctx,
                                                                            LoopServices services);
  ~VadCaptureLoop();

  // Runs passes until the loop ends; the session to report as interrupted, or nothing.
  std::optional<std::uint64_t> run();
  // One pass; the loop's result once it has ended.
  std::optional<std::optional<std::uint64_t>> pass();

  // State the tests look at.
  bool recording() const { return recording_; }
  std::uint64_t recording_number() const { return recording_number_; }
  std::uint64_t active_threads() const { return active_threads_; }
  const Segmenter& segmenter() const { return seg_; }
  const PreRollRing& pre_roll() const { return pre_roll_; }
  const std::vector<float>& pending_pre_roll() const { return pending_pre_roll_; }
  std::size_t carried_samples() const { return carried_samples_; }
  const SixteenKhzPath& path() const { return path_; }
  bool streaming_mode() const { return streaming_mode_; }
  bool use_streaming_channel() const { return use_streaming_channel_; }

 private:
  VadCaptureLoop(CaptureLoopContext& ctx, LoopServices services, SixteenKhzPath path);
  // Handles one command; true when the loop ends.
  bool handle_command(CaptureCommand& command);
  void handle_chunk(AudioChunk& chunk);
  // Between recordings: keeps the chunk (see above), or lets all kept ones go.
  void carry(AudioChunk& chunk);
  // Between recordings: carries every chunk already queued (a stream error ends it, noted as
  // the microphone's failure).
  void take_queued_audio();
  void drop_carried();
  // During a recording: a newer press, if any: from when what is heard is kept for it, and where
  // the recording's own audio ends (later for a possible press: from its time to there both have
  // it).
  std::optional<PressKeeper::Newer> divert_point() const;
  // Logs, once, how long after the press kept the microphone's first audio began.
  void log_first_audio(const AudioChunk& chunk);
  // Keeps a chunk aside for a newer press during a recording (at most the carried limit).
  void keep_aside(AudioChunk chunk);
  // During a recording: a copy of what it heard in the last second, for a newer press told after
  // its time (a possible press, a press told late).
  void remember(const AudioChunk& chunk);
  // Before the first chunk kept aside for a possible press (whose audio the recording keeps up to
  // when it was told): a copy of what the recording heard from `from` on.
  void keep_overlap(core::SteadyTime from);
  void pop_carried();
  // Gives back the audio of a press whose time ran out (once), and says so.
  void expire_press();
  // Feeds samples to the recording (the pending pre-roll first).
  void record_samples(std::vector<float> samples);
  void handle_start(const CaptureStart& start);
  bool handle_stop(CaptureStop& stop);
  void handle_cancel();
  void take_results();
  void dispatch(bool from_stop);
  std::optional<std::uint64_t> audio_ended();
  void set_failure(CaptureFailure failure, bool only_when_none);
  // Stop helpers: the queued audio through `frame` (no waiting, or 50 ms per message) and the
  // path's flush.
  // With `cut`, the audio from that moment on belongs to a newer press: the drain ends at the
  // first chunk that reaches past it, whose later part is kept aside with the rest unread.
  void drain_audio(bool wait, const FrameSink& frame, std::optional<PressKeeper::Newer> cut = std::nullopt);
  void emit_recording_stopped();
  // At the loop's end: later commands are refused and unread ones dropped (closing their replies).
  void drop_unread_commands();

  CaptureLoopContext& ctx_;
  LoopServices services_;
  SixteenKhzPath path_;
  Segmenter seg_;
  PreRollRing pre_roll_;
  std::vector<float> pending_pre_roll_;
  std::deque<AudioChunk> carried_;
  std::size_t carried_samples_ = 0;
  std::size_t carried_copies_ = 0;  // the first chunks of carried_ that the recording has too
  std::deque<AudioChunk> recent_;   // see remember
  std::size_t recent_samples_ = 0;
  bool recording_ = false;
  std::optional<std::uint64_t> session_;
  std::string scene_id_;
  bool first_audio_logged_ = false;
  std::uint64_t recording_number_ = 0;
  core::CancelSource recording_cancel_;  // the recording's recognition runs; cancelled by Cancel
  // What the recording's runs leave besides their text: kept at its stop, let go otherwise.
  std::shared_ptr<RunLedger> ledger_;
  bool streaming_mode_ = false;
  bool use_streaming_channel_ = false;
  std::unique_ptr<StreamRouter> stream_router_;
  std::optional<StreamWorkerThread> stream_worker_;  // thread of the streaming worker, when the loop started it
  std::shared_ptr<std::atomic<bool>> model_preparing_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::SteadyTime> recording_started_at_;
  core::SteadyTime last_chunk_at_{};  // the steady stamp of the last chunk taken
  bool heard_yet_ = false;            // the microphone's first chunk has come
  OutcomeChannel results_;
  std::uint64_t active_threads_ = 0;
};

// The CaptureLoop function for the capture object over these services.
CaptureLoop make_vad_capture_loop(LoopServices services);

// ---- the capture object's side of a stop -------------------------------------------------------

// Sends Stop and waits at most 45 s for the samples. Without a command channel: no samples. Not
// answered in time: worker_given_up set, failure Timeout; the loop gone: failure Microphone
// (each only when no failure was recorded); an error with the channel's text either way.
std::expected<std::vector<float>, std::string> request_capture_stop(AudioCapture& capture, const core::Clock& clock);

struct StopTranscript {
  std::string text;
  std::optional<CaptureFailure> failure;
  std::uint64_t final_ms = 0;
};
// What the recording produced, read under the transcript's lock (which stays unchanged).
StopTranscript take_streaming_text(const SharedTranscript& transcript);

}  // namespace pelzan::audio
