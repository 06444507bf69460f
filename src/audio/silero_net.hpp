// The Silero voice-activity network (version 6, 16 kHz), run by our own evaluator.
//
// The network takes 576 samples (64 of context from the previous frame, then 512 new ones)
// and the recurrent state [2, 1, 128], and answers the speech probability and the next
// state. The graph is small and fixed: a reflect pad of 64 samples on the right, an STFT
// convolution (258 basis rows of 256 taps, stride 128) and its magnitude, four Conv1d+ReLU
// layers (kernel 3, strides 1, 2, 2, 1), one LSTM step (hidden 128), ReLU, a 1x1
// convolution and a sigmoid. The weights are read from the model's .onnx file (the named
// constants of its 16 kHz branch); a file without them, or with other shapes, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace pelzan::audio {

inline constexpr std::size_t kSileroFrameSamples = 512;
inline constexpr std::size_t kSileroContextSamples = 64;
inline constexpr std::size_t kSileroInputSamples = kSileroContextSamples + kSileroFrameSamples;
inline constexpr std::size_t kSileroHidden = 128;
inline constexpr std::size_t kSileroStateSize = 2 * kSileroHidden;  // [2, 1, 128]: h then c
inline constexpr std::int64_t kSileroSampleRate = 16000;

// One loaded network: what the detector runs once per frame. Used by one thread at a time.
class SileroNetwork {
 public:
  virtual ~SileroNetwork() = default;

  // Inputs by position: audio [1, 576], state [2, 1, 128], sample rate. On success
  // `next_state` holds the new state and the result is the speech probability; on failure
  // `next_state` is unspecified and the error describes the cause.
  virtual std::expected<float, std::string> run(std::span<const float, kSileroInputSamples> audio,
                                                std::span<const float, kSileroStateSize> state,
                                                std::int64_t sample_rate,
                                                std::span<float, kSileroStateSize> next_state) = 0;
};

// Which arithmetic kernels run the network: the fastest this processor has (AVX2 with FMA
// where present), or the plain portable ones.
enum class SileroKernels { Auto, Portable };

// Reads the weights of the 16 kHz branch from an .onnx file. Errors begin
// "Load model from <path> failed: ".
std::expected<std::unique_ptr<SileroNetwork>, std::string> load_silero_network(
    const std::filesystem::path& model_path, SileroKernels kernels = SileroKernels::Auto);

}  // namespace pelzan::audio
