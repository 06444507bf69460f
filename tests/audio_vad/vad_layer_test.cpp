// The sensitivity and hangover layer over a scripted model: which frames come out as speech,
// the pre-roll at the start of a run, the hangover at both sensitivities, errors, reset.

#include "audio/vad.hpp"
#include "audio_vad/log_capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace pelzan::audio {
namespace {

// Answers per frame from a script: 'S' speech, '.' silence, 'x' an error. Counts resets.
class ScriptedModel : public VadModel {
 public:
  ScriptedModel(std::string script, int* resets) : script_(std::move(script)), resets_(resets) {}

  VadResult push_frame(std::span<const float> samples) override {
    const char c = next_ < script_.size() ? script_[next_] : '.';
    ++next_;
    if (c == 'x') return std::unexpected(std::string("model failed"));
    if (c == 'S') return samples;
    return std::nullopt;
  }
  void reset() override {
    ++*resets_;
    next_ = 0;
  }

 private:
  std::string script_;
  std::size_t next_ = 0;
  int* resets_;
};

// Frame i holds three samples of value i, so a returned slice tells which frames it joins.
std::vector<float> frame(std::size_t i) { return std::vector<float>(3, static_cast<float>(i)); }

std::vector<float> frames(std::size_t first, std::size_t last) {
  std::vector<float> out;
  for (std::size_t i = first; i <= last; ++i) {
    auto f = frame(i);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

struct Case {
  const char* name;
  std::string model;   // per frame: S speech, . silence, x error
  std::string expect;  // per frame: . nothing, c the current frame, 2-9 that many frames ending with it, x error
  std::map<std::size_t, VadSensitivity> switches = {};  // applied before the frame of that index
};

// Test names show the case name, not the bytes of the record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VadLayerTable : public ::testing::TestWithParam<Case> {};

TEST_P(VadLayerTable, ReportsTheExpectedSlicePerFrame) {
  const Case& c = GetParam();
  ASSERT_EQ(c.model.size(), c.expect.size());
  int resets = 0;
  VadLayer layer(std::make_unique<ScriptedModel>(c.model, &resets));
  for (std::size_t i = 0; i < c.model.size(); ++i) {
    if (auto it = c.switches.find(i); it != c.switches.end()) layer.set_sensitivity(it->second);
    const auto samples = frame(i);
    const VadResult r = layer.push_frame(samples);
    const char want = c.expect[i];
    SCOPED_TRACE(::testing::Message() << "frame " << i << " expects '" << want << "'");
    if (want == 'x') {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "model failed");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    if (want == '.') {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    const std::size_t n = want == 'c' ? 1 : static_cast<std::size_t>(want - '0');
    EXPECT_EQ(std::vector<float>((*r)->begin(), (*r)->end()), frames(i + 1 - n, i));
  }
}

const std::string kSilence10(10, '.');

INSTANTIATE_TEST_SUITE_P(
    Frames, VadLayerTable,
    ::testing::Values(
        Case{"IsolatedSpeechFramesNeverStartARun", "..S..S.S..", ".........."},
        Case{"TwoSpeechFramesStartARunWithWhatCameBefore", ".SS", "..3"},
        Case{"PreRollHoldsAtMostNineFrames", kSilence10 + "SS", kSilence10 + ".9"},
        Case{"NormalHangoverReportsTenSilentFramesThenEnds", "SS" + std::string(11, '.'),
             ".2" + std::string(10, 'c') + "."},
        Case{"HighHangoverReportsTwoSilentFramesThenEnds", "SS...", ".2cc.", {{0, VadSensitivity::High}}},
        Case{"SpeechInTheHangoverReloadsIt", "SS.....S" + std::string(11, '.'),
             ".2ccccc" "c" + std::string(10, 'c') + "."},
        Case{"SwitchingToHighKeepsTheRunningCountdown", "SS" + std::string(11, '.'),
             ".2" + std::string(10, 'c') + ".", {{3, VadSensitivity::High}}},
        Case{"NextSpeechFrameAfterSwitchingLoadsTheHighHangover", "SS..S....", ".2ccccc..",
             {{3, VadSensitivity::High}}},
        Case{"ErrorOnTheStartFrameKeepsTheCountAndTheFrame", "SxS", ".x3"},
        Case{"ErrorInARunKeepsTheRun", "SSx.", ".2xc"},
        Case{"PreRollKeepsRollingAcrossRuns", "SS...SS", ".2cc..7", {{0, VadSensitivity::High}}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(VadLayer, ResetEmptiesThePreRollEndsTheRunAndRestoresNormal) {
  int resets = 0;
  VadLayer layer(std::make_unique<ScriptedModel>("SSSS", &resets));
  layer.set_sensitivity(VadSensitivity::High);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(layer.push_frame(frame(i)).has_value());
  ASSERT_TRUE(layer.in_speech());

  layer.reset();
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(layer.in_speech());
  EXPECT_FALSE(layer.high_sensitivity());
  EXPECT_EQ(layer.hangover(), VadLayer::kNormalHangover);

  // The script starts over: a new run needs two speech frames and its pre-roll holds only
  // frames pushed since the reset.
  auto first = layer.push_frame(frame(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto second = layer.push_frame(frame(11));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(std::vector<float>((*second)->begin(), (*second)->end()), frames(10, 11));
}

TEST(VadLayer, LogsSensitivityChangesOnlyWhenTheyHappen) {
  testing::LogCapture log("pelzan::audio::vad");
  int resets = 0;
  VadLayer layer(std::make_unique<ScriptedModel>("", &resets));

  layer.reset();                                  // Normal already: nothing
  layer.set_sensitivity(VadSensitivity::Normal);  // no change: nothing
  layer.set_sensitivity(VadSensitivity::High);
  layer.set_sensitivity(VadSensitivity::High);    // no change: nothing
  EXPECT_EQ(layer.hangover(), VadLayer::kHighHangover);
  layer.set_sensitivity(VadSensitivity::Normal);
  layer.set_sensitivity(VadSensitivity::High);
  layer.reset();

  using L = spdlog::level::level_enum;
  const std::vector<testing::LogCapture::Line> want{
      {L::info, "[VAD] Sensitivity set to High (hangover=2 frames = 64ms) - controlling segment length"},
      {L::info, "[VAD] Sensitivity set to Normal (hangover=10 frames = 320ms)"},
      {L::info, "[VAD] Sensitivity set to High (hangover=2 frames = 64ms) - controlling segment length"},
      {L::debug, "[VAD] Reset: sensitivity restored to Normal"},
  };
  EXPECT_EQ(log.lines(), want);
  EXPECT_EQ(layer.hangover(), VadLayer::kNormalHangover);
}

}  // namespace
}  // namespace pelzan::audio
