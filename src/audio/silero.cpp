#include "audio/silero.hpp"

#include "config/log_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace pelzan::audio {
namespace {

spdlog::logger& silero_log() {
  static const auto logger = config::log_target("pelzan::audio::silero");
  return *logger;
}

bool unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

}  // namespace

std::expected<void, std::string> SileroVad::check_thresholds(float threshold, float neg_threshold) {
  if (!unit_interval(threshold)) return std::unexpected(std::string("threshold must be between 0.0 and 1.0"));
  if (!unit_interval(neg_threshold)) return std::unexpected(std::string("neg_threshold must be between 0.0 and 1.0"));
  if (!(neg_threshold < threshold))
    return std::unexpected(fmt::format("neg_threshold ({}) must be less than threshold ({})", neg_threshold, threshold));
  return {};
}

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::create(const std::filesystem::path& model_path,
                                                                        float threshold, float neg_threshold) {
  if (auto ok = check_thresholds(threshold, neg_threshold); !ok) return std::unexpected(ok.error());
  auto network = load_silero_network(model_path);
  if (!network) return std::unexpected(network.error());
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(*network), threshold, neg_threshold));
}

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::create(std::unique_ptr<SileroNetwork> network,
                                                                        float threshold, float neg_threshold) {
  if (auto ok = check_thresholds(threshold, neg_threshold); !ok) return std::unexpected(ok.error());
  if (!network) return std::unexpected(std::string("no voice-activity network given"));
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(network), threshold, neg_threshold));
}

SileroVad::SileroVad(std::unique_ptr<SileroNetwork> network, float threshold, float neg_threshold)
    : session_(std::move(network)), threshold_(threshold), neg_threshold_(neg_threshold) {}

VadResult SileroVad::push_frame(std::span<const float> samples) {
  // Model input: the previous frame's last 64 samples, then this frame cut or zero-padded
  // to 512. The context moves on before the model runs, so it holds also after a failure.
  const std::size_t taken = std::min(samples.size(), kSileroFrameSamples);
  auto frame = std::span(input_).subspan<kSileroContextSamples>();
  std::copy(context_.begin(), context_.end(), input_.begin());
  std::copy_n(samples.begin(), taken, frame.begin());
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end(), 0.0f);
  std::copy(frame.end() - kSileroContextSamples, frame.end(), context_.begin());

  auto prob = session_->run(input_, state_, sample_rate_, next_state_);
  if (!prob) {
    silero_log().error("[Silero v6] Inference error: {}", prob.error());
    return std::unexpected("Silero inference failed: " + prob.error());
  }
  const float p = *prob;
  silero_log().debug("[Silero v6] prob={}, threshold={}, neg_threshold={}, in_speech={}", p, threshold_, neg_threshold_,
                     in_speech_);
  state_ = next_state_;

  if (in_speech_) {
    if (p < neg_threshold_) {
      in_speech_ = false;
      silero_log().debug("[Silero v6] Speech\u2192Noise: prob={}", p);
      return std::nullopt;
    }
    return samples;
  }
  if (p > threshold_) {
    in_speech_ = true;
    silero_log().debug("[Silero v6] Noise\u2192Speech: prob={}", p);
    return samples;
  }
  return std::nullopt;
}

void SileroVad::reset() {
  state_.fill(0.0f);
  context_.fill(0.0f);
  in_speech_ = false;
}

}  // namespace pelzan::audio
