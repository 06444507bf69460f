// The Silero voice-activity detector: runs the version 6 model once per frame of 16 kHz
// samples, carries the model's recurrent state and the last 64 samples of the previous
// frame, and turns the speech probability into a decision with two thresholds
// (hysteresis). Log target "pelzan::audio::silero".
#pragma once

#include "audio/silero_net.hpp"
#include "audio/vad.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace pelzan::audio {

class SileroVad final : public VadModel {
 public:
  // The thresholds the capture object uses.
  static constexpr float kThreshold = 0.5f;
  static constexpr float kNegThreshold = 0.35f;

  // Checks the thresholds (before the file is touched), then loads the model.
  static std::expected<std::unique_ptr<SileroVad>, std::string> create(const std::filesystem::path& model_path,
                                                                      float threshold, float neg_threshold);
  // The same checks over a network already loaded.
  static std::expected<std::unique_ptr<SileroVad>, std::string> create(std::unique_ptr<SileroNetwork> network,
                                                                      float threshold, float neg_threshold);
  // The three threshold checks with their messages.
  static std::expected<void, std::string> check_thresholds(float threshold, float neg_threshold);

  // Frames longer than 512 samples are cut to their first 512 for the model, shorter ones
  // padded with zeros; a frame that counts as speech returns the caller's whole slice.
  VadResult push_frame(std::span<const float> samples) override;
  void reset() override;

  bool in_speech() const { return in_speech_; }
  float threshold() const { return threshold_; }
  float neg_threshold() const { return neg_threshold_; }

 private:
  SileroVad(std::unique_ptr<SileroNetwork> network, float threshold, float neg_threshold);

  std::unique_ptr<SileroNetwork> session_;
  std::array<float, kSileroContextSamples> context_{};
  std::array<float, kSileroStateSize> state_{};
  std::int64_t sample_rate_ = kSileroSampleRate;
  float threshold_;
  float neg_threshold_;
  bool in_speech_ = false;

  // Model input (context then frame) and the network's next state, kept between steps.
  std::array<float, kSileroInputSamples> input_{};
  std::array<float, kSileroStateSize> next_state_{};
};

}  // namespace pelzan::audio
