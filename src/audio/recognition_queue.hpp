// Recognition of speech segments while a dictation records: the queued tasks, the task
// threads, the handling of their outcomes, and the recogniser the tasks call.
//
// The queue holds at most 8 tasks. A task for a segment already queued takes that task's
// place. When the queue is full, the newest queued partial makes room for the incoming task;
// with only finals queued, an incoming partial is dropped and an incoming final is appended
// all the same: a final is never dropped, because its text is its segment's lasting one.
//
// Log target "pelzan::audio::capture".
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/events.hpp"
#include "audio/transcript.hpp"
#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::audio {

enum class RecognitionKind { Partial = 0, Final = 1 };
std::string_view recognition_kind_text(RecognitionKind kind);

struct RecognitionTask {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t segment_index = 0;
  std::uint32_t version = 0;
  RecognitionKind kind = RecognitionKind::Partial;
};

struct RecognitionOutcome {
  std::string text;
  std::optional<std::string> error;
  std::uint64_t recording = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t segment_index = 0;
  std::uint32_t version = 0;
  RecognitionKind kind = RecognitionKind::Partial;
  bool failed = false;
};

// 16 kHz sample counts in milliseconds: samples / 16000 × 1000 in double precision, truncated.
std::uint64_t samples_to_ms(std::uint64_t samples);

// What the recognition runs of one recording leave besides their text (each run's speed
// figures, for the speed statistics), kept only when the recording is: the capture loop keeps
// it at the recording's stop and lets it go when the recording is cancelled (a press told
// unheld, a chord, Escape) or its audio ends, so that a recording that came to nothing leaves
// nothing of its audio behind. The first of keep and let_go decides; safe from any thread.
class RunLedger {
 public:
  // Runs `entry` at once (on the caller's thread) when the recording was kept, never when it
  // was let go, else when it is kept.
  void file(std::function<void()> entry);
  // Runs what was filed, on the caller's thread.
  void keep();
  void let_go();

 private:
  enum class Fate : std::uint8_t { Open, Kept, LetGo };
  std::mutex mutex_;
  Fate fate_ = Fate::Open;
  std::vector<std::function<void()>> filed_;
};

// How a task's run stands to the runs of its segment.
struct SegmentRun {
  // A partial: the segment goes on, and the next run over it (its samples begin with these)
  // continues this one, so that each run costs the segment's new audio only.
  bool goes_on = false;
  // Cancelled when the recording is: the run stops within 100 ms of audio.
  core::CancelToken cancel;
  // The recording's ledger: what the run would record besides its text is filed there (null:
  // recorded at once).
  std::shared_ptr<RunLedger> ledger;
};

// The whole-utterance recognition call of the dictation side, as the capture loop sees it.
class SegmentRecogniser {
 public:
  virtual ~SegmentRecogniser() = default;
  // False when the application's recognition services are not there (the task fails without
  // an error text).
  virtual bool available() const = 0;
  // Blocking; called on a task thread. The recognised text or an error text.
  virtual std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                             std::string_view scene_id) = 0;
  // The same for one run of a segment's tasks.
  virtual std::expected<std::string, std::string> transcribe_segment(std::span<const float> samples,
                                                                     std::string_view scene_id, const SegmentRun& run) {
    (void)run;
    return transcribe(samples, scene_id);
  }
};

class RecognitionQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  void enqueue(RecognitionTask task);
  // At a stop: partials go, finals keep their order.
  void drop_partials();
  // Appended without the capacity rule (a stop's last final).
  void push_back(RecognitionTask task) { tasks_.push_back(std::move(task)); }
  std::optional<RecognitionTask> pop_front();
  void clear() { tasks_.clear(); }
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  const std::deque<RecognitionTask>& tasks() const { return tasks_; }

 private:
  std::deque<RecognitionTask> tasks_;
};

using OutcomeChannel = core::Channel<RecognitionOutcome>;

// Starts a detached thread that recognises the task and sends the outcome, stamped with the
// recording number, on `results`. `cancel` is the recording's: its cancellation stops the run.
void spawn_recognition_task(OutcomeChannel results, std::shared_ptr<SegmentRecogniser> recogniser,
                            std::shared_ptr<const core::Clock> clock, std::string scene_id, RecognitionTask task,
                            std::uint64_t recording, core::CancelToken cancel = {},
                            std::shared_ptr<RunLedger> ledger = nullptr);
// The body of a task thread (also usable inline).
RecognitionOutcome run_recognition_task(SegmentRecogniser* recogniser, const core::Clock& clock,
                                        std::string_view scene_id, const RecognitionTask& task,
                                        std::uint64_t recording, core::CancelToken cancel = {},
                                        std::shared_ptr<RunLedger> ledger = nullptr);

using SharedTranscript = std::shared_ptr<core::Poisonable<StreamingTranscript>>;

// Stores one outcome in the transcript and announces it; drops late results of an earlier
// recording and stale ones.
void handle_recognition_result(const RecognitionOutcome& outcome, std::uint64_t recording_number,
                               std::uint64_t& active_threads, EventEmitter* events,
                               const SharedTranscript& transcript, std::optional<std::uint64_t> session);

// full_text when present; else each segment's text (or its last non-empty text), joined by " ".
std::string join_text_segments(const StreamingTranscript& transcript);

// "streaming-error" to every window {error, savedText: "", session}.
void emit_streaming_error(EventEmitter* events, std::string_view message, std::optional<std::uint64_t> session);

}  // namespace pelzan::audio
