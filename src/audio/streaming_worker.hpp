// The streaming worker of a streaming recording: one thread per recording that takes the
// scene's recognition model from the model manager, opens a stream on it, feeds it every 16 kHz
// frame that the live-audio router delivers, sends the running text to the floating panel
// ("streaming-text-update") whenever it changes and keeps it as the transcript's full text.
//
//   Finalize{reply}   the stream is finalised; the reply carries its display text (nothing when
//                     the finalisation failed, or when no stream could be opened).
//   Cancel            the stream is reset; no reply.
//   channel closed    the stream ends quietly.
//
// The recognition side is reached through three small interfaces: StreamingModelSource (the
// model manager and its lock), StreamingModel (a loaded model that can open a stream) and
// RecognitionStream (the open stream). streaming_asr.hpp adapts them to the recognition
// backend; the tests use fakes.
//
// Log target "pelzan::audio::streaming".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "audio/events.hpp"
#include "audio/stream_router.hpp"
#include "audio/transcript.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::audio {

// The text of a stream after a step: `committed` will not change any more, `tentative` may.
struct StreamText {
  std::string committed;
  std::string tentative;
  std::string display() const { return committed + tentative; }
};

// An open stream; usable only inside StreamingModel::with_stream.
class RecognitionStream {
 public:
  virtual ~RecognitionStream() = default;
  // 16 kHz mono samples. An error text when the feed failed (the frame is lost).
  virtual std::expected<void, std::string> feed(std::span<const float> samples) = 0;
  virtual StreamText text() = 0;
  // Ends the stream; text() then answers its final text.
  virtual std::expected<void, std::string> finalize() = 0;
  // Ends the stream, dropping its text.
  virtual void reset() = 0;
};

// A loaded recognition model, shared with the model manager.
class StreamingModel {
 public:
  virtual ~StreamingModel() = default;
  // Runs `work` on a stream begun on the model's recognition session, holding the session's
  // lock throughout (so whole-utterance recognition on the model waits). False, without
  // running the work, when the lock is unusable or no stream could be begun (for instance
  // while another stream is open on the model).
  virtual bool with_stream(const std::function<void(RecognitionStream&)>& work) = 0;
  // Holders of the shared model, this one included (a log line shows it).
  virtual long holders() const = 0;
};

// The model manager while its lock is held; dropping the lease releases the lock.
class ModelManagerLease {
 public:
  virtual ~ModelManagerLease() = default;
  // False when the slot holds no model manager (or its lock was unusable).
  virtual bool has_manager() const = 0;
  // The recognition model of the global speech-model setting for the scene, loaded first
  // when it is not; or the load's error text.
  virtual std::expected<std::shared_ptr<StreamingModel>, std::string> global_model(std::string_view scene_id) = 0;
};

class StreamingModelSource {
 public:
  virtual ~StreamingModelSource() = default;
  // Takes the model manager's lock, waiting as long as needed.
  virtual std::unique_ptr<ModelManagerLease> lock_manager() = 0;
};

inline constexpr std::string_view kStreamingTextUpdateEvent = "streaming-text-update";

// What a worker thread is started with.
struct StreamingWorkerArgs {
  std::shared_ptr<StreamingModelSource> models;
  StreamReceiver receiver;
  std::shared_ptr<EventEmitter> events;  // may be null
  std::string scene_id;
  std::shared_ptr<std::atomic<bool>> stream_active;  // true while a stream is open
  std::optional<std::uint64_t> session;              // for "streaming-error"
  std::shared_ptr<core::Poisonable<StreamingTranscript>> transcript;
  std::shared_ptr<const core::Clock> clock;
};

// The thread body; runs once per streaming recording and ends when its stream ends.
void streaming_worker_loop(StreamingWorkerArgs args);

// The streaming session on one model: true when a stream ran, false when none was opened
// (the channel is then left untouched for the caller to drain).
bool run_stream(StreamingModel& model, StreamingWorkerArgs& args);

// Keeps a non-blank display text as the transcript's full text and sends
// "streaming-text-update" {displayText, delta, isFinal} to the floating panel.
void emit_streaming_text(EventEmitter* events, const StreamText& text, bool is_final,
                         const std::shared_ptr<core::Poisonable<StreamingTranscript>>& transcript);

// The thread of a running worker. Dropping the handle lets the thread go without waiting.
class StreamWorkerThread {
 public:
  explicit StreamWorkerThread(std::thread thread) : thread_(std::move(thread)) {}
  StreamWorkerThread(StreamWorkerThread&&) noexcept = default;
  StreamWorkerThread& operator=(StreamWorkerThread&& o) noexcept {
    let_go();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~StreamWorkerThread() { let_go(); }
  // Waits for the thread to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

// Starts streaming_worker_loop on a new thread.
StreamWorkerThread spawn_streaming_worker(StreamingWorkerArgs args);

}  // namespace pelzan::audio
