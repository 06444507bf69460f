// One 32 ms frame through our Silero evaluator, and the same frames through ONNX Runtime
// (onnxruntime-node, default session options) timed in the same run; prints both and the
// ratio. Needs the installed model (scripts/setup) and node with tests/tools installed.

#include "audio/silero.hpp"
#include "audio/silero_net.hpp"
#include "audio_vad/test_support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using namespace pelzan::audio;

// The model inputs of the fixture's frames, framed as the detector frames them.
const std::vector<std::array<float, kSileroInputSamples>>& fixture_inputs() {
  static const auto inputs = [] {
    std::vector<std::array<float, kSileroInputSamples>> out;
    auto samples = testing::read_wav16_mono(testing::speech_fixture());
    if (!samples) return out;
    std::array<float, kSileroInputSamples> input{};
    for (std::size_t start = 0; start < samples->size(); start += kSileroFrameSamples) {
      std::copy(input.end() - kSileroContextSamples, input.end(), input.begin());
      std::fill(input.begin() + kSileroContextSamples, input.end(), 0.0f);
      const std::size_t n = std::min(kSileroFrameSamples, samples->size() - start);
      std::copy_n(samples->begin() + static_cast<std::ptrdiff_t>(start), n, input.begin() + kSileroContextSamples);
      out.push_back(input);
    }
    return out;
  }();
  return inputs;
}

void BM_SileroNetworkFrame(benchmark::State& st) {
  auto network = load_silero_network(testing::installed_model());
  const auto& inputs = fixture_inputs();
  if (!network || inputs.empty()) {
    st.SkipWithError(network ? "speech fixture missing" : network.error().c_str());
    return;
  }
  std::array<float, kSileroStateSize> state{}, next{};
  std::size_t i = 0;
  for (auto _ : st) {
    auto prob = (*network)->run(inputs[i], state, kSileroSampleRate, next);
    benchmark::DoNotOptimize(prob);
    state = next;
    i = (i + 1) % inputs.size();
  }
}
BENCHMARK(BM_SileroNetworkFrame)->Unit(benchmark::kMicrosecond);

// The detector's whole step: framing, the network, the debug line and the hysteresis.
void BM_SileroVadPushFrame(benchmark::State& st) {
  auto vad = SileroVad::create(testing::installed_model(), SileroVad::kThreshold, SileroVad::kNegThreshold);
  const auto& inputs = fixture_inputs();
  if (!vad || inputs.empty()) {
    st.SkipWithError(vad ? "speech fixture missing" : vad.error().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : st) {
    auto r = (*vad)->push_frame(std::span(inputs[i]).subspan<kSileroContextSamples>());
    benchmark::DoNotOptimize(r);
    i = (i + 1) % inputs.size();
  }
}
BENCHMARK(BM_SileroVadPushFrame)->Unit(benchmark::kMicrosecond);

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  std::optional<double> network_us;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.run_name.function_name == "BM_SileroNetworkFrame")
        network_us = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                     benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

std::optional<double> onnx_runtime_us(std::string& why) {
  const auto script = std::filesystem::path(PELZAN_SOURCE_DIR) / "tests" / "audio_vad" / "ort_reference.js";
  auto out = testing::run_program({"node", script.string(), "time", testing::installed_model().string(),
                                   testing::speech_fixture().string(), "3000"});
  if (!out) {
    why = out.error();
    return std::nullopt;
  }
  if (out->exit_code != 0) {
    why = "the ONNX Runtime script failed";
    return std::nullopt;
  }
  auto doc = nlohmann::json::parse(out->out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("us_per_frame")) {
    why = "unreadable answer from the ONNX Runtime script";
    return std::nullopt;
  }
  return doc["us_per_frame"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!reporter.network_us) return 0;

  std::string why;
  const auto ort_us = onnx_runtime_us(why);
  if (!ort_us) {
    std::fprintf(stderr, "ONNX Runtime timing unavailable: %s\n", why.c_str());
    return 1;
  }
  std::printf("Silero frame: evaluator %.2f us, ONNX Runtime %.2f us, ratio %.3f\n", *reporter.network_us, *ort_us,
              *reporter.network_us / *ort_us);
  return 0;
}
