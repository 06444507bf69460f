#include "audio/vad.hpp"

#include "config/log_settings.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace pelzan::audio {
namespace {

spdlog::logger& vad_log() {
  static const auto logger = config::log_target("pelzan::audio::vad");
  return *logger;
}

}  // namespace

std::expected<bool, std::string> VadModel::is_speech(std::span<const float> samples) {
  auto result = push_frame(samples);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->has_value();
}

void VadModel::set_sensitivity(VadSensitivity) {}

VadLayer::VadLayer(std::unique_ptr<VadModel> model) : model_(std::move(model)) {
  speech_start_buffer_.reserve(kQueued * 512);
}

VadResult VadLayer::push_frame(std::span<const float> samples) {
  // Queue a copy of the frame, dropping the oldest beyond the pre-roll.
  std::size_t slot;
  if (queued_ == kQueued) {
    slot = oldest_;
    oldest_ = (oldest_ + 1) % kQueued;
  } else {
    slot = (oldest_ + queued_) % kQueued;
    ++queued_;
  }
  std::vector<float>& current = recent_frames_[slot];
  current.assign(samples.begin(), samples.end());

  auto speech = model_->is_speech(samples);
  if (!speech) return std::unexpected(std::move(speech.error()));

  if (in_speech_) {
    if (*speech) {
      hangover_left_ = hangover_;
      return std::span<const float>(current);
    }
    if (hangover_left_ == 0) {
      in_speech_ = false;
      return std::nullopt;
    }
    --hangover_left_;
    return std::span<const float>(current);
  }

  if (!*speech) {
    speech_frames_ = 0;
    return std::nullopt;
  }
  ++speech_frames_;
  if (speech_frames_ < kMinSpeechFrames) return std::nullopt;

  in_speech_ = true;
  hangover_left_ = hangover_;
  speech_frames_ = 0;
  speech_start_buffer_.clear();
  for (std::size_t i = 0; i < queued_; ++i) {
    const auto& frame = recent_frames_[(oldest_ + i) % kQueued];
    speech_start_buffer_.insert(speech_start_buffer_.end(), frame.begin(), frame.end());
  }
  return std::span<const float>(speech_start_buffer_);
}

void VadLayer::set_sensitivity(VadSensitivity sensitivity) {
  const bool high = sensitivity == VadSensitivity::High;
  if (high == high_sensitivity_) return;
  high_sensitivity_ = high;
  hangover_ = high ? kHighHangover : kNormalHangover;
  if (high) {
    vad_log().info("[VAD] Sensitivity set to High (hangover={} frames = {}ms) - controlling segment length", hangover_,
                   hangover_ * kMsPerFrame);
  } else {
    vad_log().info("[VAD] Sensitivity set to Normal (hangover={} frames = {}ms)", hangover_, hangover_ * kMsPerFrame);
  }
}

void VadLayer::reset() {
  for (auto& frame : recent_frames_) frame.clear();
  oldest_ = 0;
  queued_ = 0;
  speech_start_buffer_.clear();
  hangover_left_ = 0;
  speech_frames_ = 0;
  in_speech_ = false;
  model_->reset();
  if (high_sensitivity_) {
    high_sensitivity_ = false;
    hangover_ = kNormalHangover;
    vad_log().debug("[VAD] Reset: sensitivity restored to Normal");
  }
}

}  // namespace pelzan::audio
