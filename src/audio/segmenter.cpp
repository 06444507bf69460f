#include "audio/segmenter.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/history_tap.hpp"
#include "audio/log.hpp"

namespace pelzan::audio {
RecordedFrame record_frame(std::span<const float> samples, bool recording, const SharedVadLayer& vad,
                           std::vector<float>& speech_buffer) {
  if (!recording) return {FrameOutcome::NotRecording, 0};
  history_tap_push(samples);
  auto append_all = [&] {
    speech_buffer.insert(speech_buffer.end(), samples.begin(), samples.end());
    return RecordedFrame{FrameOutcome::Kept, samples.size()};
  };
  if (!vad) return append_all();
  auto guard = vad->lock_ignoring_poison();
  if (!*guard) return append_all();
  VadResult r = (*guard)->push_frame(samples);
  if (!r) {
    capture_log()->error("[VAD] push_frame error: {}", r.error());
    return append_all();
  }
  if (!*r) return {FrameOutcome::NothingKept, 0};
  const auto slice = **r;
  speech_buffer.insert(speech_buffer.end(), slice.begin(), slice.end());
  return {FrameOutcome::Kept, slice.size()};
}

Segmenter::Segmenter(SharedVadLayer vad, std::shared_ptr<EventEmitter> events, std::shared_ptr<const core::Clock> clock)
    : vad_(std::move(vad)), events_(std::move(events)), clock_(std::move(clock)) {
  last_voice_level_at = clock_->now();
}

void Segmenter::reset_counters() {
  segment_index = 0;
  version = 0;
  next_partial = 0;
  segment_start = 0;
  total_samples = 0;
  segment_open = false;
  in_speech_segment = false;
  vad_status_sent = false;
  queue.clear();
}

void Segmenter::set_sensitivity(VadSensitivity s) {
  if (!vad_) return;
  auto guard = vad_->lock_ignoring_poison();
  if (*guard) (*guard)->set_sensitivity(s);
}

void Segmenter::restore_normal_sensitivity(std::string_view reason) {
  if (!soft_threshold_active) return;
  soft_threshold_active = false;
  set_sensitivity(VadSensitivity::Normal);
  capture_log()->info("[Streaming] {}: VAD sensitivity restored to Normal", reason);
}

void Segmenter::queue_task(RecognitionKind kind) {
  ++version;
  queue.enqueue(RecognitionTask{segment_buffer, samples_to_ms(segment_start), samples_to_ms(total_samples),
                                segment_index, version, kind});
}

std::optional<RecognitionTask> Segmenter::take_final() {
  if (segment_buffer.empty() || !segment_open) return std::nullopt;
  ++version;
  RecognitionTask task{std::move(segment_buffer), samples_to_ms(segment_start), samples_to_ms(total_samples),
                       segment_index, version, RecognitionKind::Final};
  segment_buffer.clear();
  return task;
}

void Segmenter::segment_speech(std::span<const float> frame) {
  capture_log()->debug("[VAD] Frame generated: {} samples", frame.size());
  const RecordedFrame rec = record_frame(frame, recording, vad_, speech_buffer);
  if (rec.outcome == FrameOutcome::NotRecording) return;
  const bool is_voice = rec.outcome == FrameOutcome::Kept;
  const std::size_t added = rec.added;

  if (streaming_channel) {
    capture_log()->debug("[Streaming] Feeding frame: {} samples", frame.size());
    segment_audio->append(frame);
    if (router) router->push(frame);
  } else if (segmented && is_voice && added > 0) {
    const auto fresh = std::span<const float>(speech_buffer).last(added);
    segment_buffer.insert(segment_buffer.end(), fresh.begin(), fresh.end());
    segment_audio->append(fresh);
    in_speech_segment = true;
    if (!segment_open) {
      segment_open = true;
      segment_start = total_samples;
      next_partial = total_samples + kPartialEverySamples;
      capture_log()->debug("[Partial/Final] Speech started at sample {}, next_partial={}", segment_start, next_partial);
    }
    total_samples += added;
    if (total_samples >= next_partial) {
      capture_log()->debug("[Partial/Final] Partial trigger condition met: total_samples={}, next_partial={}",
                           total_samples, next_partial);
      queue_task(RecognitionKind::Partial);
      capture_log()->debug("[Partial/Final] Queued partial recognition, index={}, version={}, buffer_len={}",
                           segment_index, version, segment_buffer.size());
      next_partial += kPartialEverySamples;
    }
    const double duration = static_cast<double>(segment_buffer.size()) / 16000.0;
    capture_log()->debug("[Streaming] Voice detected, added {} samples, segment_buffer now {} samples ({:.2f}s)", added,
                         segment_buffer.size(), duration);
    if (duration >= kSoftThresholdSecs && !soft_threshold_active) {
      soft_threshold_active = true;
      capture_log()->info("[Streaming] Soft threshold activated ({:.2f}s >= {:.2f}s), adjusting VAD sensitivity",
                          duration, kSoftThresholdSecs);
      set_sensitivity(VadSensitivity::High);
    }
    if (duration >= kHardThresholdSecs) {
      capture_log()->info("[Streaming] Hard threshold triggered ({:.2f}s >= {:.2f}s), forcing segment emit", duration,
                          kHardThresholdSecs);
      if (segment_open && !segment_buffer.empty()) {
        queue_task(RecognitionKind::Final);
        capture_log()->debug(
            "[Partial/Final] Hard threshold: queued final recognition, index={}, version={}, buffer_len={}",
            segment_index, version, segment_buffer.size());
      }
      segment_audio->clear();
      segment_buffer.clear();
      speech_buffer.clear();
      restore_normal_sensitivity("Hard threshold");
      if (segment_open) {
        ++segment_index;
        segment_open = false;
        capture_log()->info("[Partial/Final] Hard threshold: reset state, next segment will use index={}",
                            segment_index);
      }
    }
  } else if (segmented && in_speech_segment) {
    in_speech_segment = false;
    capture_log()->info(
        "[Streaming] Speech ended (is_voice=false, in_speech_segment -> false), segment_buffer has {} "
        "samples ({:.2f}s)",
        segment_buffer.size(), static_cast<double>(segment_buffer.size()) / 16000.0);
    if (segment_open && !segment_buffer.empty()) {
      queue_task(RecognitionKind::Final);
      capture_log()->info("[Partial/Final] Queued final recognition, index={}, version={}, buffer_len={}",
                          segment_index, version, segment_buffer.size());
      ++segment_index;
      segment_open = false;
    }
    if (!segment_buffer.empty()) {
      segment_audio->clear();
      segment_buffer.clear();
      speech_buffer.clear();
      restore_normal_sensitivity("Segment sent");
    }
  }

  // Voice level, at most every 30 ms.
  const auto now = clock_->now();
  if (now - last_voice_level_at >= kVoiceLevelEvery) {
    last_voice_level_at = now;
    double sum = 0;
    for (float x : frame) sum += static_cast<double>(x) * x;
    const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(frame.empty() ? 1 : frame.size())));
    if (events_) (void)events_->emit_to_window("float-panel", "voice-level", nlohmann::json(rms).dump());
  }
  // Speech status, on a change only.
  if (is_voice != vad_status_sent) {
    vad_status_sent = is_voice;
    const auto at = clock_->unix_millis();
    if (is_voice) {
      capture_log()->info("[TIMING] [Capture] 发送 vad-status=true 事件 - at: {}ms", at);
      capture_log()->info("[VAD] Voice detected, sending vad-status=true to float-panel");
    } else {
      capture_log()->info("[TIMING] [Capture] 发送 vad-status=false 事件 - at: {}ms", at);
      capture_log()->info("[VAD] Speech ended, sending vad-status=false to float-panel");
    }
    if (events_)
      (void)events_->emit_to_window("float-panel", "vad-status", is_voice ? R"({"isVoice":true})" : R"({"isVoice":false})");
  }
}

}  // namespace pelzan::audio
