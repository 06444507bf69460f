// Our evaluator of the Silero network against ONNX Runtime itself: the same model file, the
// same frames of the speech fixture (silence, speech, silence), the same carried state.

#include "audio/silero_net.hpp"
#include "audio_vad/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace pelzan::audio {
namespace {

TEST(SileroCrossCheck, ProbabilitiesAndStateMatchOnnxRuntimeOnEveryFrame) {
  const auto model = testing::installed_model();
  ASSERT_TRUE(std::filesystem::exists(model)) << model << " is missing: run scripts/setup (it runs scripts/fetch-resources)";
  const auto script = std::filesystem::path(PELZAN_SOURCE_DIR) / "tests" / "audio_vad" / "ort_reference.js";

  auto reference = testing::run_program({"node", script.string(), "probs", model.string(), testing::speech_fixture().string()});
  ASSERT_TRUE(reference.has_value()) << reference.error();
  ASSERT_EQ(reference->exit_code, 0) << "the ONNX Runtime reference failed (are tests/tools/node_modules installed?)";
  const auto expected = nlohmann::json::parse(reference->out);
  const auto want_probs = expected.at("probs").get<std::vector<float>>();
  const auto want_state = expected.at("state").get<std::vector<float>>();

  auto samples = testing::read_wav16_mono(testing::speech_fixture());
  ASSERT_TRUE(samples.has_value()) << samples.error();

  // The fast kernels and the portable ones (what processors without AVX2 run).
  for (const auto kernels : {SileroKernels::Auto, SileroKernels::Portable}) {
    SCOPED_TRACE(kernels == SileroKernels::Auto ? "auto kernels" : "portable kernels");
    auto network = load_silero_network(model, kernels);
    ASSERT_TRUE(network.has_value()) << network.error();

    std::array<float, kSileroInputSamples> input{};
    std::array<float, kSileroStateSize> state{};
    std::array<float, kSileroStateSize> next{};
    std::vector<float> probs;
    for (std::size_t start = 0; start < samples->size(); start += kSileroFrameSamples) {
      std::copy(input.end() - kSileroContextSamples, input.end(), input.begin());
      const std::size_t n = std::min(kSileroFrameSamples, samples->size() - start);
      std::fill(input.begin() + kSileroContextSamples, input.end(), 0.0f);
      std::copy_n(samples->begin() + static_cast<std::ptrdiff_t>(start), n, input.begin() + kSileroContextSamples);
      auto prob = (*network)->run(input, state, kSileroSampleRate, next);
      ASSERT_TRUE(prob.has_value()) << prob.error();
      probs.push_back(*prob);
      state = next;
    }

    ASSERT_EQ(probs.size(), want_probs.size());
    for (std::size_t i = 0; i < probs.size(); ++i)
      EXPECT_NEAR(probs[i], want_probs[i], 1e-4) << "frame " << i;
    ASSERT_EQ(want_state.size(), kSileroStateSize);
    for (std::size_t i = 0; i < kSileroStateSize; ++i)
      EXPECT_NEAR(state[i], want_state[i], 1e-4 * std::max(1.0f, std::abs(want_state[i]))) << "state value " << i;
  }

  // The fixture exercises both ends of the scale.
  EXPECT_LT(*std::ranges::min_element(want_probs), 0.05f);
  EXPECT_GT(*std::ranges::max_element(want_probs), 0.95f);
}

}  // namespace
}  // namespace pelzan::audio
