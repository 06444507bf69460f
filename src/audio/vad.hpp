// Voice activity: the detector interface the capture pipeline calls once per block of
// 16 kHz samples, and the sensitivity and hangover layer that turns the model's per-frame
// decisions into speech runs fit for segmentation.
//
// The capture object owns one VadLayer, which owns the Silero detector (silero.hpp). Neither
// has a lock of its own: the capture pipeline keeps the layer behind one mutex.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelzan::audio {

enum class VadSensitivity { Normal, High };

// One detection step: an error text, nothing (no speech), or the samples that count as
// speech. The samples stay valid until the next call on the same detector.
using VadResult = std::expected<std::optional<std::span<const float>>, std::string>;

class VadModel {
 public:
  virtual ~VadModel() = default;

  virtual VadResult push_frame(std::span<const float> samples) = 0;
  // push_frame on the same samples; true when samples came back (errors pass through).
  virtual std::expected<bool, std::string> is_speech(std::span<const float> samples);
  // The default does nothing.
  virtual void set_sensitivity(VadSensitivity sensitivity);
  virtual void reset() = 0;
};

// Speech must be seen on two consecutive frames before a run starts; the run begins with
// the frames just before it (pre-roll, up to 8 plus the current one); a run ends only after
// `hangover` silent frames (10 at Normal sensitivity, 2 at High). Log target
// "pelzan::audio::vad".
class VadLayer final : public VadModel {
 public:
  static constexpr std::size_t kPreRollFrames = 8;
  static constexpr std::size_t kNormalHangover = 10;
  static constexpr std::size_t kHighHangover = 2;
  static constexpr std::size_t kMinSpeechFrames = 2;
  static constexpr std::size_t kMsPerFrame = 32;

  explicit VadLayer(std::unique_ptr<VadModel> model);

  VadResult push_frame(std::span<const float> samples) override;
  void set_sensitivity(VadSensitivity sensitivity) override;
  void reset() override;

  bool in_speech() const { return in_speech_; }
  bool high_sensitivity() const { return high_sensitivity_; }
  std::size_t hangover() const { return hangover_; }

 private:
  static constexpr std::size_t kQueued = kPreRollFrames + 1;

  // recent_frames: a ring of copies of the latest frames, the current one last. The slots
  // keep their memory, so steady operation allocates nothing.
  std::array<std::vector<float>, kQueued> recent_frames_;
  std::size_t oldest_ = 0;
  std::size_t queued_ = 0;
  std::vector<float> speech_start_buffer_;
  std::unique_ptr<VadModel> model_;
  std::size_t hangover_ = kNormalHangover;
  std::size_t hangover_left_ = 0;
  std::size_t speech_frames_ = 0;
  bool in_speech_ = false;
  bool high_sensitivity_ = false;
};

}  // namespace pelzan::audio
