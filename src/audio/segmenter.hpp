// The per-frame step of a recording: keeps the speech that the voice-activity layer lets
// through, cuts it into segments for background recognition (segmented mode) or forwards every
// frame to the live-audio router (streaming mode), and reports the voice level and the speech
// status to the floating panel.
//
// Segments: a partial recognition every 4,000 speech samples, High sensitivity from 10 s, a
// forced final at 15 s, a final when the speech ends. Log target "pelzan::audio::capture".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/events.hpp"
#include "audio/recognition_queue.hpp"
#include "audio/stream_router.hpp"
#include "audio/vad.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::audio {

using SharedVadLayer = std::shared_ptr<core::Poisonable<std::unique_ptr<VadModel>>>;

inline constexpr std::uint64_t kPartialEverySamples = 4'000;
inline constexpr double kSoftThresholdSecs = 10.0;
inline constexpr double kHardThresholdSecs = 15.0;
inline constexpr core::Millis kVoiceLevelEvery{30};

enum class FrameOutcome { NotRecording, NothingKept, Kept };
struct RecordedFrame {
  FrameOutcome outcome = FrameOutcome::NotRecording;
  std::size_t added = 0;
};

// Feeds the history tap, runs the voice-activity layer and appends what it answers (all of the
// frame without a layer or on its error) to speech_buffer.
RecordedFrame record_frame(std::span<const float> samples, bool recording, const SharedVadLayer& vad,
                           std::vector<float>& speech_buffer);

struct SharedSamples {
  std::mutex mutex;
  std::vector<float> samples;
  void clear() {
    std::lock_guard g(mutex);
    samples.clear();
  }
  void append(std::span<const float> s) {
    std::lock_guard g(mutex);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  std::size_t size() {
    std::lock_guard g(mutex);
    return samples.size();
  }
};

class Segmenter {
 public:
  Segmenter(SharedVadLayer vad, std::shared_ptr<EventEmitter> events, std::shared_ptr<const core::Clock> clock);

  // Mode of the running recording, set by the loop at its start.
  bool recording = false;
  bool streaming_channel = false;  // frames go to the router
  bool segmented = false;          // segments go to the queue
  StreamRouter* router = nullptr;

  std::vector<float> speech_buffer;
  std::vector<float> segment_buffer;
  std::shared_ptr<SharedSamples> segment_audio = std::make_shared<SharedSamples>();
  RecognitionQueue queue;

  bool in_speech_segment = false;
  bool segment_open = false;
  std::uint64_t segment_start = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t next_partial = 0;
  std::uint32_t version = 0;
  std::uint32_t segment_index = 0;
  bool soft_threshold_active = false;
  bool vad_status_sent = false;
  core::SteadyTime last_voice_level_at;

  void segment_speech(std::span<const float> frame);
  // Back to a new recording's counters (the flags of the mode are left alone).
  void reset_counters();
  void restore_normal_sensitivity(std::string_view reason);
  // A Final task of the whole open segment (segment_buffer emptied), or nothing when no segment
  // is open or it holds no sample.
  std::optional<RecognitionTask> take_final();

  const SharedVadLayer& vad() const { return vad_; }

 private:
  void set_sensitivity(VadSensitivity s);
  void queue_task(RecognitionKind kind);
  SharedVadLayer vad_;
  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<const core::Clock> clock_;
};

}  // namespace pelzan::audio
