// The Silero detector: threshold checks, framing and context, the carried state, the strict
// hysteresis and inference failures (over a scripted network that records what it is
// given), then the real model on the speech fixture.

#include "audio/silero.hpp"
#include "audio/vad.hpp"
#include "audio_vad/log_capture.hpp"
#include "audio_vad/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace pelzan::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Calls {
  std::vector<std::array<float, kSileroInputSamples>> inputs;
  std::vector<std::array<float, kSileroStateSize>> states;
  std::vector<std::int64_t> rates;
};

// Answers probabilities (or errors) from a script; on success the next state is filled with
// the number of the call, so the state handed to each run tells where it came from.
class ScriptedNetwork : public SileroNetwork {
 public:
  ScriptedNetwork(std::vector<std::expected<float, std::string>> script, std::shared_ptr<Calls> calls)
      : script_(std::move(script)), calls_(std::move(calls)) {}

  std::expected<float, std::string> run(std::span<const float, kSileroInputSamples> audio,
                                        std::span<const float, kSileroStateSize> state, std::int64_t sample_rate,
                                        std::span<float, kSileroStateSize> next_state) override {
    std::array<float, kSileroInputSamples> in{};
    std::copy(audio.begin(), audio.end(), in.begin());
    std::array<float, kSileroStateSize> st{};
    std::copy(state.begin(), state.end(), st.begin());
    calls_->inputs.push_back(in);
    calls_->states.push_back(st);
    calls_->rates.push_back(sample_rate);
    const std::size_t call = calls_->inputs.size();
    auto answer = call <= script_.size() ? script_[call - 1] : std::expected<float, std::string>(0.0f);
    if (answer) std::fill(next_state.begin(), next_state.end(), static_cast<float>(call));
    return answer;
  }

 private:
  std::vector<std::expected<float, std::string>> script_;
  std::shared_ptr<Calls> calls_;
};

std::unique_ptr<SileroVad> scripted_vad(std::vector<std::expected<float, std::string>> script,
                                        std::shared_ptr<Calls> calls) {
  auto vad = SileroVad::create(std::make_unique<ScriptedNetwork>(std::move(script), std::move(calls)),
                               SileroVad::kThreshold, SileroVad::kNegThreshold);
  EXPECT_TRUE(vad.has_value());
  return vad ? std::move(*vad) : nullptr;
}

std::vector<float> ramp(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SileroVadThresholds, AreCheckedInOrderBeforeTheModelFileIsTouched) {
  const auto no_file = std::filesystem::path(PELZAN_BINARY_DIR) / "no-such-model.onnx";
  struct Row {
    float threshold, neg_threshold;
    std::string error;
  };
  const std::vector<Row> rows{
      {1.5f, 0.35f, "threshold must be between 0.0 and 1.0"},
      {-0.1f, 2.0f, "threshold must be between 0.0 and 1.0"},
      {kNaN, 0.35f, "threshold must be between 0.0 and 1.0"},
      {0.5f, 1.5f, "neg_threshold must be between 0.0 and 1.0"},
      {0.5f, kNaN, "neg_threshold must be between 0.0 and 1.0"},
      {0.35f, 0.35f, "neg_threshold (0.35) must be less than threshold (0.35)"},
      {0.5f, 0.7f, "neg_threshold (0.7) must be less than threshold (0.5)"},
      {1.0f, 1.0f, "neg_threshold (1) must be less than threshold (1)"},
  };
  for (const auto& row : rows) {
    auto vad = SileroVad::create(no_file, row.threshold, row.neg_threshold);
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error(), row.error);
  }
  // Valid thresholds reach the file.
  auto vad = SileroVad::create(no_file, 0.5f, 0.35f);
  ASSERT_FALSE(vad.has_value());
  EXPECT_EQ(vad.error(), "Load model from " + no_file.string() + " failed: file does not exist");
  EXPECT_TRUE(SileroVad::check_thresholds(1.0f, 0.0f).has_value());
}

TEST(SileroVad, FramesAreCutOrPaddedAndTheContextCarriesTheFrameTail) {
  auto calls = std::make_shared<Calls>();
  auto vad = scripted_vad({0.9f, 0.9f, 0.9f, 0.9f}, calls);

  const auto short_slice = ramp(100);
  auto r1 = vad->push_frame(short_slice);
  const auto long_slice = ramp(1000, 1000.0f);
  auto r2 = vad->push_frame(long_slice);
  auto r3 = vad->push_frame({});
  ASSERT_TRUE(r1 && r2 && r3);
  ASSERT_EQ(calls->inputs.size(), 3u);

  // 64 zeros of context, the 100 samples, 412 zeros.
  const auto& in1 = calls->inputs[0];
  EXPECT_TRUE(std::all_of(in1.begin(), in1.begin() + 64, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::equal(short_slice.begin(), short_slice.end(), in1.begin() + 64));
  EXPECT_TRUE(std::all_of(in1.begin() + 164, in1.end(), [](float v) { return v == 0.0f; }));

  // The padded tail of the short frame was zeros; only the first 512 long samples are seen.
  const auto& in2 = calls->inputs[1];
  EXPECT_TRUE(std::all_of(in2.begin(), in2.begin() + 64, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::equal(long_slice.begin(), long_slice.begin() + 512, in2.begin() + 64));

  // An empty slice runs the model on zeros after the long frame's samples 448..511.
  const auto& in3 = calls->inputs[2];
  EXPECT_TRUE(std::equal(long_slice.begin() + 448, long_slice.begin() + 512, in3.begin()));
  EXPECT_TRUE(std::all_of(in3.begin() + 64, in3.end(), [](float v) { return v == 0.0f; }));

  // Speech hands back the caller's whole slice, also when it is longer than a frame or empty.
  ASSERT_TRUE(r2->has_value());
  EXPECT_EQ((*r2)->data(), long_slice.data());
  EXPECT_EQ((*r2)->size(), 1000u);
  ASSERT_TRUE(r3->has_value());
  EXPECT_TRUE((*r3)->empty());
  auto speech = vad->is_speech({});
  ASSERT_TRUE(speech.has_value());
  EXPECT_TRUE(*speech);
  EXPECT_EQ(calls->rates, std::vector<std::int64_t>(4, kSileroSampleRate));
}

TEST(SileroVad, HysteresisUsesStrictComparisons) {
  struct Step {
    float prob;
    bool speech_after;
  };
  const std::vector<Step> steps{
      {0.5f, false},   // equal to the threshold: stays silence
      {kNaN, false},   // NaN keeps the decision
      {0.51f, true},   // above: speech starts on this frame
      {0.4f, true},    // between the thresholds: stays speech
      {0.35f, true},   // equal to neg_threshold: stays speech
      {kNaN, true},
      {0.34f, false},  // below: speech ends on this frame
      {0.4f, false},   // between: stays silence
  };
  std::vector<std::expected<float, std::string>> script;
  for (const auto& s : steps) script.emplace_back(s.prob);
  auto calls = std::make_shared<Calls>();
  auto vad = scripted_vad(script, calls);
  const auto samples = ramp(512);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto r = vad->push_frame(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), steps[i].speech_after) << "step " << i;
    EXPECT_EQ(vad->in_speech(), steps[i].speech_after) << "step " << i;
  }
}

TEST(SileroVad, StateIsCarriedAndResetClearsStateContextAndDecision) {
  auto calls = std::make_shared<Calls>();
  auto vad = scripted_vad({0.9f, 0.9f, 0.9f}, calls);
  const auto samples = ramp(512);
  ASSERT_TRUE(vad->push_frame(samples).has_value());
  ASSERT_TRUE(vad->push_frame(samples).has_value());
  ASSERT_TRUE(vad->in_speech());
  vad->reset();
  EXPECT_FALSE(vad->in_speech());
  ASSERT_TRUE(vad->push_frame(samples).has_value());

  ASSERT_EQ(calls->states.size(), 3u);
  auto all = [](const auto& a, float v) { return std::all_of(a.begin(), a.end(), [v](float x) { return x == v; }); };
  EXPECT_TRUE(all(calls->states[0], 0.0f));
  EXPECT_TRUE(all(calls->states[1], 1.0f));  // written by the first run
  EXPECT_TRUE(all(calls->states[2], 0.0f));  // reset
  EXPECT_EQ(calls->inputs[1][0], samples[448]);
  EXPECT_TRUE(std::all_of(calls->inputs[2].begin(), calls->inputs[2].begin() + 64, [](float v) { return v == 0.0f; }));
}

TEST(SileroVad, InferenceErrorKeepsStateAndDecisionButMovesTheContext) {
  testing::LogCapture log("pelzan::audio::silero");
  auto calls = std::make_shared<Calls>();
  auto vad = scripted_vad({0.9f, std::unexpected(std::string("input tensor rejected")), 0.2f}, calls);

  ASSERT_TRUE(vad->push_frame(ramp(512)).has_value());
  ASSERT_TRUE(vad->in_speech());
  const auto failing = ramp(512, 5000.0f);
  auto failed = vad->push_frame(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Silero inference failed: input tensor rejected");
  EXPECT_TRUE(vad->in_speech());
  auto speech = vad->is_speech(ramp(512));
  ASSERT_TRUE(speech.has_value());
  EXPECT_FALSE(*speech);  // 0.2 < 0.35: the kept decision was speech, now it ends

  ASSERT_EQ(calls->states.size(), 3u);
  EXPECT_EQ(calls->states[2], calls->states[1]);  // the failed run left the state alone
  EXPECT_TRUE(std::equal(failing.begin() + 448, failing.end(), calls->inputs[2].begin()));

  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"[Silero v6] Inference error: input tensor rejected"});
  const std::vector<std::string> debug{
      "[Silero v6] prob=0.9, threshold=0.5, neg_threshold=0.35, in_speech=false",
      "[Silero v6] Noise\u2192Speech: prob=0.9",
      "[Silero v6] prob=0.2, threshold=0.5, neg_threshold=0.35, in_speech=true",
      "[Silero v6] Speech\u2192Noise: prob=0.2",
  };
  EXPECT_EQ(log.messages(spdlog::level::debug), debug);
}

// The real model on the speech fixture, 512-sample frames as the capture loop hands them.
class SileroOnSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::installed_model()))
        << testing::installed_model() << " is missing: run scripts/setup (it runs scripts/fetch-resources)";
    auto samples = testing::read_wav16_mono(testing::speech_fixture());
    ASSERT_TRUE(samples.has_value()) << samples.error();
    samples_ = std::move(*samples);
  }

  std::span<const float> frame(std::size_t i) const {
    const std::size_t start = i * kSileroFrameSamples;
    return std::span<const float>(samples_).subspan(start, std::min(kSileroFrameSamples, samples_.size() - start));
  }
  std::size_t frame_count() const { return (samples_.size() + kSileroFrameSamples - 1) / kSileroFrameSamples; }
  static double frame_start_s(std::size_t i) { return static_cast<double>(i * kSileroFrameSamples) / 16000.0; }
  static double frame_end_s(std::size_t i) { return static_cast<double>((i + 1) * kSileroFrameSamples) / 16000.0; }

  std::unique_ptr<SileroVad> detector() const {
    auto vad = SileroVad::create(testing::installed_model(), SileroVad::kThreshold, SileroVad::kNegThreshold);
    EXPECT_TRUE(vad.has_value()) << vad.error();
    return vad ? std::move(*vad) : nullptr;
  }

  std::vector<float> samples_;
};

TEST_F(SileroOnSpeech, DetectsSpeechInTheUtteranceAndNotInTheLeadingSilence) {
  auto vad = detector();
  ASSERT_TRUE(vad);
  // A second detector on other audio, stepped in between, must not disturb the first.
  auto other = detector();
  ASSERT_TRUE(other);
  const std::vector<float> noise(kSileroFrameSamples, 0.0f);

  std::size_t speech_in_utterance = 0, utterance_frames = 0;
  for (std::size_t i = 0; i < frame_count(); ++i) {
    auto speech = vad->is_speech(frame(i));
    ASSERT_TRUE(speech.has_value()) << speech.error();
    ASSERT_TRUE(other->is_speech(noise).has_value());
    if (frame_end_s(i) <= testing::kSpeechStartSeconds) {
      EXPECT_FALSE(*speech) << "leading silence, frame " << i;
    }
    if (frame_start_s(i) >= testing::kSpeechStartSeconds && frame_end_s(i) <= testing::kSpeechEndSeconds) {
      ++utterance_frames;
      if (*speech) ++speech_in_utterance;
    }
  }
  EXPECT_GT(speech_in_utterance, utterance_frames * 3 / 4) << speech_in_utterance << " of " << utterance_frames;
  EXPECT_FALSE(vad->in_speech()) << "the trailing silence should end the speech";
}

TEST_F(SileroOnSpeech, TheLayerStartsOneRunInsideTheUtteranceAndEndsItAfterward) {
  auto model = detector();
  ASSERT_TRUE(model);
  VadLayer layer(std::move(model));
  std::vector<std::size_t> starts, ends;
  bool was_in_speech = false;
  for (std::size_t i = 0; i < frame_count(); ++i) {
    auto r = layer.push_frame(frame(i));
    ASSERT_TRUE(r.has_value()) << r.error();
    if (layer.in_speech() && !was_in_speech) starts.push_back(i);
    if (!layer.in_speech() && was_in_speech) ends.push_back(i);
    was_in_speech = layer.in_speech();
  }
  ASSERT_FALSE(starts.empty());
  EXPECT_GE(frame_end_s(starts.front()), testing::kSpeechStartSeconds);
  EXPECT_LT(frame_start_s(starts.front()), testing::kSpeechStartSeconds + 0.3);
  EXPECT_EQ(starts.size(), 1u) << "the short pauses of the utterance fall inside the hangover";
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_GE(frame_start_s(ends.front()), testing::kSpeechEndSeconds);
}

}  // namespace
}  // namespace pelzan::audio
