// Stop and cancel of a recording on the capture loop, and the capture object's side of a stop.
//
// A stop first takes in the audio still queued and flushes the resampler, and only then queues
// the open segment's final (or finalises the stream), so the last words reach the recogniser.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio/capture_loop.hpp"
#include "audio/debug_forms.hpp"
#include "audio/log.hpp"
#include "core/elapsed.hpp"
#include "text/text.hpp"

namespace pelzan::audio {
namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void VadCaptureLoop::emit_recording_stopped() {
  const double secs =
      recording_started_at_ ? std::chrono::duration<double>(ctx_.clock->now() - *recording_started_at_).count() : 0.0;
  if (!ctx_.events) return;
  nlohmann::ordered_json p;
  p["pendingDurationSecs"] = 0.0;
  p["recordingDurationSecs"] = secs;
  (void)ctx_.events->emit_to_all("streaming-recording-stopped", p.dump());
}

void VadCaptureLoop::drain_audio(bool wait, const FrameSink& frame, std::optional<PressKeeper::Newer> cut) {
  for (;;) {
    core::RecvError err{};
    auto message = wait ? ctx_.audio.recv_timeout(*ctx_.clock, kPlainDrainWait, &err) : ctx_.audio.try_recv(&err);
    if (!message) {
      if (wait && err == core::RecvError::Timeout)
        capture_log()->debug("Timeout waiting for EndOfStream, proceeding with captured audio");
      break;
    }
    if (std::holds_alternative<AudioPaused>(*message)) break;
    if (std::holds_alternative<AudioStreamError>(*message)) {
      set_failure(CaptureFailure::Microphone, false);
      break;
    }
    auto& chunk = std::get<AudioChunk>(*message);
    if (chunk.at == core::SteadyTime{}) chunk.at = ctx_.clock->now();
    if (cut) {
      AudioChunk tail = split_chunk_at(chunk, cut->ends, ctx_.sample_rate);
      remember(chunk);
      if (!chunk.samples.empty()) path_.push(chunk.samples, frame);
      if (!tail.samples.empty()) {
        if (carried_.empty() && cut->ends > cut->from) keep_overlap(cut->from);
        keep_aside(std::move(tail));
        break;
      }
      continue;
    }
    path_.push(chunk.samples, frame);
  }
  path_.flush(frame);
}

bool VadCaptureLoop::handle_stop(CaptureStop& stop) {
  if (ctx_.worker_given_up && ctx_.worker_given_up->load()) {
    capture_log()->warn("[Capture] stop was answered without this worker; ending it");
    return true;
  }
  // A newer press (pressed again right after the release): the recording's audio ends at it,
  // and what the microphone hears goes on being queued for that press rather than paused.
  const std::optional<PressKeeper::Newer> cut = divert_point();
  recording_ = false;
  const auto stop_started_at = ctx_.clock->now();
  if (ctx_.capture_paused && !cut) ctx_.capture_paused->store(true);
  if (cut) capture_log()->info("[Capture] a newer press came during this recording; its audio is kept for it");
  // With a newer press the drain goes on until the audio reaches it, unless it already has.
  const bool reach_press = cut && last_chunk_at_ < cut->ends;
  capture_log()->info("[Capture] Stop command received, streaming_mode: {}, use_streaming_channel: {}", streaming_mode_,
                      use_streaming_channel_);
  const std::size_t processed = seg_.speech_buffer.size();
  capture_log()->info("[Capture] processed_samples: {} samples ({:.2f}s), memory: ~{} MB", processed,
                      static_cast<double>(processed) / 16000.0, processed >> 18);

  const bool streaming = use_streaming_channel_;
  const bool segmented = !streaming && streaming_mode_;
  std::vector<float> drained;
  if (streaming || segmented) {
    // The audio still queued runs through the recording's own step first.
    seg_.recording = true;
    drain_audio(reach_press, [&](std::span<const float> frame) {
      const std::size_t before = seg_.speech_buffer.size();
      seg_.segment_speech(frame);
      if (seg_.speech_buffer.size() > before)
        drained.insert(drained.end(), seg_.speech_buffer.begin() + static_cast<std::ptrdiff_t>(before),
                       seg_.speech_buffer.end());
    }, cut);
  } else {
    drain_audio(!cut || reach_press, [&](std::span<const float> frame) {
      (void)record_frame(frame, true, ctx_.vad, seg_.speech_buffer);
    }, cut);
  }
  seg_.recording = false;
  // A newer press whose time the recording's audio did not pass: what it heard from that time on
  // is the press's too.
  if (cut && carried_.empty() && cut->ends > cut->from) keep_overlap(cut->from);
  recent_.clear();
  recent_samples_ = 0;
  // The recording's audio ends here. What the microphone hears from now on is queued again
  // rather than dropped while the final recognition runs: a start asked for meanwhile begins
  // with it (see carry), and otherwise it goes as idle audio does.
  if (ctx_.capture_paused) ctx_.capture_paused->store(false);

  if (streaming) {
    capture_log()->info("[Capture] Stopping streaming transcription session");
    if (stream_router_) {
      if (auto sender = stream_router_->detach()) {
        auto [reply_tx, reply_rx] = core::OneShot<std::optional<std::string>>::make();
        (void)sender->send(StreamFinalize{std::move(reply_tx)});
        core::RecvError err{};
        auto answer = reply_rx.recv_timeout(*ctx_.clock, kStreamFinalizeBudget, &err);
        if (answer && *answer) {
          const std::string& text = **answer;
          capture_log()->info("[Capture] Stream finalized with text: {} chars", text::count_chars(text));
          if (ctx_.recording_draft) {
            if (auto g = ctx_.recording_draft->lock()) {
              if (!trim_ws(text).empty() || !(*g)->full_text) (*g)->full_text = text;
            }
          }
        } else if (answer) {
          set_failure(CaptureFailure::Recognition, false);
          capture_log()->warn("[Capture] Stream returned None, falling back to batch transcription");
        } else {
          set_failure(CaptureFailure::Timeout, false);
          capture_log()->error("[Capture] Stream finalize timeout: {}",
                               err == core::RecvError::Timeout ? "timed out waiting on channel"
                                                               : "receiving on a closed channel");
          stream_worker_.reset();  // let go without waiting
        }
      }
    }
    // The sender is gone by now, so a worker still reading its channel ends.
    if (stream_worker_) {
      stream_worker_->join();
      stream_worker_.reset();
      capture_log()->info("[Capture] Stream worker thread joined");
    }
    stream_router_.reset();
    seg_.router = nullptr;
    emit_recording_stopped();
    capture_log()->info("[Capture] Streaming transcription stopped");
    seg_.restore_normal_sensitivity("Stop (streaming)");
  } else if (segmented) {
    capture_log()->info("[Streaming] segment_buffer: {} samples ({:.2f}s)", seg_.segment_buffer.size(),
                        static_cast<double>(seg_.segment_buffer.size()) / 16000.0);
    auto last = seg_.take_final();
    if (last)
      capture_log()->info("[Partial/Final] Stop: queuing final recognition, index={}, version={}, buffer_len={}",
                          last->segment_index, last->version, last->samples.size());
    seg_.queue.drop_partials();
    if (last) seg_.queue.push_back(std::move(*last));

    const auto wait_started = ctx_.clock->now();
    const auto deadline = wait_started + kSegmentWaitBudget;
    auto last_line = wait_started;
    bool timed_out = false;
    while (active_threads_ > 0 || !seg_.queue.empty()) {
      if (ctx_.worker_given_up && ctx_.worker_given_up->load()) return true;
      const auto now = ctx_.clock->now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      dispatch(true);
      if (now - last_line >= core::Millis{500}) {
        last_line = now;
        capture_log()->info("[Stop] Waiting for tasks: queue_size={}, active_threads={}, elapsed={:.1f}s",
                            seg_.queue.size(), active_threads_,
                            std::chrono::duration<double>(now - wait_started).count());
      }
      const auto left = std::chrono::duration_cast<core::Millis>(deadline - now);
      core::RecvError err{};
      auto outcome = results_.recv_timeout(*ctx_.clock, std::min(core::Millis{50}, std::max(left, core::Millis{1})), &err);
      if (outcome) {
        handle_recognition_result(*outcome, recording_number_, active_threads_, ctx_.events.get(),
                                  ctx_.recording_draft, session_);
      } else if (err == core::RecvError::Disconnected) {
        break;
      }
    }
    if (timed_out) {
      set_failure(CaptureFailure::Timeout, false);
      capture_log()->warn("[Stop] Timeout waiting for recognition tasks: queue_size={}, active_threads={}",
                          seg_.queue.size(), active_threads_);
    } else {
      capture_log()->info("[Stop] All recognition tasks completed (queue empty, no active threads)");
    }
    seg_.queue.clear();
    seg_.segment_audio->clear();
    seg_.segment_buffer.clear();
    seg_.speech_buffer = std::move(drained);
    emit_recording_stopped();
    seg_.restore_normal_sensitivity("Stop");
    ++recording_number_;
  }

  const auto final_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::millis_since(*ctx_.clock, stop_started_at)));
  if (ctx_.recording_draft) {
    if (auto g = ctx_.recording_draft->lock()) (*g)->final_ms = final_ms;
  }
  capture_log()->info("[voice-timing] session={} event=asr_final at_ms={} elapsed_ms={}", opt_text(session_),
                      ctx_.clock->unix_millis(), final_ms);
  std::vector<float> answer;
  answer.swap(seg_.speech_buffer);
  (void)stop.reply.send(std::move(answer));
  if (ctx_.capture_paused) ctx_.capture_paused->store(false);
  // The recording is kept: what its runs filed (their speed figures) is recorded now, after the
  // answer, so that the stop does not wait for it.
  if (ledger_) ledger_->keep();

  const auto t1 = ctx_.clock->now();
  if (model_preparing_->load())
    capture_log()->info("[Capture] Model still loading, its session is new already");
  else if (services_.refresh_session)
    services_.refresh_session();
  capture_log()->info("[voice-timing] session={} event=asr_session_recreated at_ms={} elapsed_ms={}",
                      opt_text(session_), ctx_.clock->unix_millis(), core::millis_since(*ctx_.clock, t1));
  capture_log()->info("Recording stopped");
  return false;
}

void VadCaptureLoop::handle_cancel() {
  recording_ = false;
  seg_.recording = false;
  if (ctx_.capture_paused) ctx_.capture_paused->store(true);
  if (ctx_.recording_draft) {
    if (auto g = ctx_.recording_draft->lock()) (*g)->reset();
  }
  capture_log()->info("[Capture] Cancel command received, discarding all audio data");
  seg_.speech_buffer.clear();
  seg_.segment_buffer.clear();
  seg_.reset_counters();
  active_threads_ = 0;
  // The run in flight stops within a block of audio instead of finishing for nothing, and
  // nothing any run of it filed is recorded: a cancelled recording leaves no figures of its audio.
  recording_cancel_.cancel();
  if (ledger_) ledger_->let_go();
  if (ctx_.events) (void)ctx_.events->emit_to_window("float-panel", "vad-status", R"({"isVoice":false})");
  emit_recording_stopped();
  seg_.restore_normal_sensitivity("Cancel");
  if (use_streaming_channel_) {
    if (stream_router_) {
      if (auto sender = stream_router_->detach()) {
        (void)sender->send(StreamCancel{});
        capture_log()->info("[Capture] Cancel: sent Cancel command to stream router");
      }
    }
    stream_worker_.reset();  // let go without waiting
    stream_router_.reset();
    seg_.router = nullptr;
    capture_log()->info("[Capture] Cancel: stream router cleared");
  }
  ++recording_number_;
  if (ctx_.capture_paused) ctx_.capture_paused->store(false);
  capture_log()->info("Recording cancelled, all data discarded");
}

// ---- the capture object's side ------------------------------------------------------------------

std::expected<std::vector<float>, std::string> request_capture_stop(AudioCapture& capture, const core::Clock& clock) {
  if (!capture.has_command_channel()) return std::vector<float>{};
  capture.set_recording(false);
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  if (auto sent = capture.send(CaptureStop{std::move(tx)}); !sent) return std::unexpected(sent.error());
  core::RecvError err{};
  auto samples = rx.recv_timeout(clock, kStopReplyBudget, &err);
  if (samples) return std::move(*samples);
  CaptureFailure kind = CaptureFailure::Microphone;
  std::string text = "receiving on a closed channel";
  if (err == core::RecvError::Timeout) {
    if (capture.worker_given_up()) capture.worker_given_up()->store(true);
    kind = CaptureFailure::Timeout;
    text = "timed out waiting on channel";
  }
  if (const auto& draft = capture.recording_draft()) {
    if (auto g = draft->lock()) {
      if (!(*g)->failure) (*g)->failure = kind;
    }
  }
  return std::unexpected(text);
}

StopTranscript take_streaming_text(const SharedTranscript& transcript) {
  if (!transcript) return {"", CaptureFailure::Recognition, 0};
  auto g = transcript->lock();
  if (!g) return {"", CaptureFailure::Recognition, 0};
  const StreamingTranscript& t = **g;
  StopTranscript out;
  out.final_ms = t.final_ms;
  if (t.failure) {
    out.failure = t.failure;
    out.text = join_text_segments(t);
    return out;
  }
  const bool any_failed =
      std::any_of(t.segments.begin(), t.segments.end(), [](const auto& e) { return e.second.failed; });
  if (any_failed) {
    out.failure = CaptureFailure::Recognition;
    out.text = join_text_segments(t);
    return out;
  }
  if (t.full_text) {
    out.text = *t.full_text;
    return out;
  }
  for (const auto& [index, seg] : t.segments) {
    if (seg.text.empty()) continue;
    if (!out.text.empty()) out.text += ' ';
    out.text += seg.text;
  }
  return out;
}

}  // namespace pelzan::audio
