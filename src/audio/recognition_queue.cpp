#include "audio/recognition_queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/log.hpp"
#include "text/text.hpp"

namespace pelzan::audio {
namespace {

// Recognised text may end in a cut multi-byte character; it is written with a replacement
// character instead of throwing out of a task thread.
std::string safe_dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view recognition_kind_text(RecognitionKind kind) {
  return kind == RecognitionKind::Final ? "Final" : "Partial";
}

std::uint64_t samples_to_ms(std::uint64_t samples) {
  const double ms = static_cast<double>(samples) / 16000.0 * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

void RecognitionQueue::enqueue(RecognitionTask task) {
  auto same = std::find_if(tasks_.begin(), tasks_.end(),
                           [&](const RecognitionTask& t) { return t.segment_index == task.segment_index; });
  if (same != tasks_.end()) {
    *same = std::move(task);
    capture_log()->debug("[Queue] Replaced task with same index: {}, queue size: {}", same->segment_index,
                         tasks_.size());
    return;
  }
  if (tasks_.size() >= kCapacity) {
    auto partial = std::find_if(tasks_.rbegin(), tasks_.rend(),
                                [](const RecognitionTask& t) { return t.kind == RecognitionKind::Partial; });
    if (partial != tasks_.rend()) {
      tasks_.erase(std::next(partial).base());
      capture_log()->debug("[Queue] Queue full, replaced newest partial task");
    } else if (task.kind == RecognitionKind::Partial) {
      capture_log()->debug("[Queue] Queue full of finals, partial index={} dropped", task.segment_index);
      return;
    } else {
      capture_log()->debug("[Queue] Queue full of finals, final index={} kept beyond the limit", task.segment_index);
    }
  }
  tasks_.push_back(std::move(task));
  capture_log()->debug("[Queue] Added new task, queue size: {}", tasks_.size());
}

void RecognitionQueue::drop_partials() {
  std::erase_if(tasks_, [](const RecognitionTask& t) { return t.kind == RecognitionKind::Partial; });
}

std::optional<RecognitionTask> RecognitionQueue::pop_front() {
  if (tasks_.empty()) return std::nullopt;
  RecognitionTask t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

void RunLedger::file(std::function<void()> entry) {
  {
    std::lock_guard g(mutex_);
    if (fate_ == Fate::LetGo) return;
    if (fate_ == Fate::Open) {
      filed_.push_back(std::move(entry));
      return;
    }
  }
  entry();
}

void RunLedger::keep() {
  std::vector<std::function<void()>> filed;
  {
    std::lock_guard g(mutex_);
    if (fate_ != Fate::Open) return;
    fate_ = Fate::Kept;
    filed.swap(filed_);
  }
  for (auto& entry : filed) entry();
}

void RunLedger::let_go() {
  std::vector<std::function<void()>> filed;
  {
    std::lock_guard g(mutex_);
    if (fate_ != Fate::Open) return;
    fate_ = Fate::LetGo;
    filed.swap(filed_);
  }
}

RecognitionOutcome run_recognition_task(SegmentRecogniser* recogniser, const core::Clock& clock,
                                        std::string_view scene_id, const RecognitionTask& task,
                                        std::uint64_t recording, core::CancelToken cancel,
                                        std::shared_ptr<RunLedger> ledger) {
  const auto started = clock.now();
  const std::uint64_t duration_ms = task.samples.size() / 16;
  capture_log()->debug("[RecognitionTask] 🟠 任务启动: segment={}, kind={}, 音频 {}ms", task.segment_index,
                       recognition_kind_text(task.kind), duration_ms);
  RecognitionOutcome out;
  if (recogniser && recogniser->available()) {
    auto r = recogniser->transcribe_segment(
        task.samples, scene_id, SegmentRun{.goes_on = task.kind == RecognitionKind::Partial, .cancel = std::move(cancel), .ledger = std::move(ledger)});
    if (!r) {
      capture_log()->error("[Partial/Final] Recognition error: {}", r.error());
      out.error = r.error();
      out.failed = true;
    } else {
      out.text = std::move(*r);
    }
  } else {
    capture_log()->error("[Partial/Final] AppServices not available");
    out.failed = true;
  }
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<core::Millis>(clock.now() - started).count());
  capture_log()->debug("[RecognitionTask] 🟢 任务完成: segment={}, 总耗时 {}ms (音频 {}ms, 比值 {:.2f}x)",
                       task.segment_index, elapsed, duration_ms,
                       static_cast<double>(elapsed) / static_cast<double>(duration_ms == 0 ? 1 : duration_ms));
  out.recording = recording;
  out.start_ms = task.start_ms;
  out.end_ms = task.end_ms;
  out.segment_index = task.segment_index;
  out.version = task.version;
  out.kind = task.kind;
  return out;
}

void spawn_recognition_task(OutcomeChannel results, std::shared_ptr<SegmentRecogniser> recogniser,
                            std::shared_ptr<const core::Clock> clock, std::string scene_id, RecognitionTask task,
                            std::uint64_t recording, core::CancelToken cancel, std::shared_ptr<RunLedger> ledger) {
  std::thread([results = std::move(results), recogniser = std::move(recogniser), clock = std::move(clock),
               scene_id = std::move(scene_id), task = std::move(task), recording, cancel = std::move(cancel),
               ledger = std::move(ledger)]() mutable {
    auto outcome =
        run_recognition_task(recogniser.get(), *clock, scene_id, task, recording, std::move(cancel), std::move(ledger));
    if (!results.send(std::move(outcome))) capture_log()->error("[Partial/Final] Failed to send recognition result");
  }).detach();
}

void emit_streaming_error(EventEmitter* events, std::string_view message, std::optional<std::uint64_t> session) {
  streaming_log()->error("[StreamingWorker] 发送错误事件: {}", message);
  if (!events) return;
  nlohmann::ordered_json p;
  p["error"] = std::string(message);
  p["savedText"] = "";
  p["session"] = session ? nlohmann::ordered_json(*session) : nlohmann::ordered_json(nullptr);
  auto r = events->emit_to_all("streaming-error", safe_dump(p));
  if (r)
    streaming_log()->info("[StreamingWorker] Successfully broadcast streaming-error event");
  else
    streaming_log()->error("[StreamingWorker] Failed to broadcast streaming-error: {}", r.error());
}

std::string join_text_segments(const StreamingTranscript& transcript) {
  if (transcript.full_text) return *transcript.full_text;
  std::string out;
  for (const auto& [index, seg] : transcript.segments) {
    const std::string& t = !seg.text.empty() ? seg.text : seg.last_text;
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

void handle_recognition_result(const RecognitionOutcome& outcome, std::uint64_t recording_number,
                               std::uint64_t& active_threads, EventEmitter* events,
                               const SharedTranscript& transcript, std::optional<std::uint64_t> session) {
  if (outcome.recording != recording_number) {
    capture_log()->info("[Partial/Final] dropped a late result of an earlier recording (segment {})",
                        outcome.segment_index);
    return;
  }
  if (active_threads > 0) --active_threads;
  capture_log()->debug("[Queue] 任务结束, active_threads={}", active_threads);
  if (!transcript) return;
  {
    auto guard = transcript->lock();
    if (!guard) return;
    StreamingTranscript& t = **guard;
    bool stale = false;
    if (auto it = t.segments.find(outcome.segment_index); it != t.segments.end()) {
      stale = it->second.version > outcome.version ||
              (it->second.is_final && outcome.kind == RecognitionKind::Partial);
    }
    if (outcome.error && !stale && join_text_segments(t).empty())
      emit_streaming_error(events, *outcome.error, session);
    if (stale) return;
    SegmentText& seg = t.segments[outcome.segment_index];
    if (outcome.failed) {
      seg.failed = true;
      return;
    }
    if (!outcome.text.empty()) seg.last_text = outcome.text;
    seg.version = outcome.version;
    seg.text = outcome.text;
    seg.is_final = outcome.kind == RecognitionKind::Final;
    seg.failed = false;
  }
  if (!events) return;
  nlohmann::ordered_json p;
  p["segmentIndex"] = outcome.segment_index;
  p["version"] = outcome.version;
  p["text"] = outcome.text;
  p["startMs"] = outcome.start_ms;
  p["endMs"] = outcome.end_ms;
  if (outcome.kind == RecognitionKind::Final) {
    (void)events->emit_to_window("float-panel", "streaming-final-update", safe_dump(p));
    capture_log()->debug("[Partial/Final] Final result: index={}, version={}, chars={}", outcome.segment_index,
                         outcome.version, text::count_chars(outcome.text));
    nlohmann::ordered_json r;
    r["text"] = outcome.text;
    r["duration"] = (static_cast<double>(outcome.end_ms) - static_cast<double>(outcome.start_ms)) / 1000.0;
    (void)events->emit_to_all("transcription-result", safe_dump(r));
  } else {
    (void)events->emit_to_window("float-panel", "streaming-partial-update", safe_dump(p));
    capture_log()->debug("[Partial/Final] Partial result: index={}, version={}, chars={}", outcome.segment_index,
                         outcome.version, text::count_chars(outcome.text));
  }
}

}  // namespace pelzan::audio
