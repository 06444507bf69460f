// Every word from the press, on a headless sway: the real program bound on sway's socket, Right
// Ctrl held on the compositor's seat by a virtual keyboard, a Wayland-native text window as the
// target (support/sway_road.hpp), and the real-time pipe microphone, which loses what nobody
// records. A dictation whose first word begins 0.1 s after the press is recognised whole, and so
// is a second one pressed 0, 50, 100, 300 or 600 ms after the release (sway sends the same event
// for that press as for a repeat of the last hold; 0.55 to 0.6 s is near its first repeat), both
// in order; the kept audio of each begins at its press. A chord and a hold too short for sway to
// tell keep nothing of their audio. Each case is judged by what it produced, its stimulus by when
// its key and speech really went out (support/planned_holds.hpp).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "e2e/support/planned_holds.hpp"
#include "e2e/support/sway_road.hpp"

namespace pelzan::e2e {
namespace {

struct Case {
  enum Kind { InARow, Chord, ShortHold } kind = InARow;
  std::optional<int> gap;
  std::string name() const {
    if (kind == Chord) return "AChordKeepsNothingOfItsAudio";
    if (kind == ShortHold) return "AHoldSwayCannotTellKeepsNothingOfItsAudio";
    return gap ? fmt::format("SecondPress{}msAfterTheRelease", *gap) : std::string("Alone");
  }
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name(); }

class E2eSwayPressFirst : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    auto all = read_wav_s16(fixture_dir() / "dictation.wav");
    if (all) clips_ = sentence_clips(*all);
    words_ = fixture_sentences();
    if (auto why = sway_unavailable()) {
      skip_ = *why;
      return;
    }
    auto road = SwayRoad::open({.model = "grammar", .mic = MicMode::RealTime}, program_path(),
                               testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW));
    if (!road) failure_ = road.error();
    else road_ = std::move(*road);
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_EQ(clips_.size(), words_.size()) << "the fixture's sentences could not be cut apart";
    ASSERT_TRUE(road_->program_running()) << road_->log().tail(60);
  }

  static inline std::vector<std::vector<std::int16_t>> clips_;
  static inline std::vector<std::string> words_;
  static inline std::unique_ptr<SwayRoad> road_;
  static inline std::string skip_, failure_;
};

TEST_P(E2eSwayPressFirst, FromThePress) {
  const Case c = GetParam();
  std::function<Attempt()> attempt;
  switch (c.kind) {
    case Case::InARow:
      attempt = [&] {
        return dictations_in_a_row(*road_, Said{{.speech = clips_[0]}, words_[0]},
                                   c.gap ? std::optional(Said{{.speech = clips_[1], .after_release = Millis(*c.gap)}, words_[1]})
                                         : std::nullopt);
      };
      break;
    case Case::Chord:
      // Right Ctrl+C 60 ms after the press, speech from 0.1 s, Right Ctrl held 1.5 s.
      attempt = [&] { return nothing_of_it_kept(*road_, clips_[0], words_[0], NoDictation{.chord_after = 60ms}); };
      break;
    case Case::ShortHold:
      // Let go 400 ms after the press, before sway's first repeat (600 ms): sway cannot tell it
      // from a chord.
      attempt = [&] { return nothing_of_it_kept(*road_, clips_[0], words_[0], NoDictation{.release_after = 400ms}); };
      break;
  }
  PELZAN_JUDGE_BY_WHAT_IT_PRODUCED(attempt);
  std::this_thread::sleep_for(1s);
}

INSTANTIATE_TEST_SUITE_P(Sway, E2eSwayPressFirst,
                         ::testing::Values(Case{}, Case{.gap = 0}, Case{.gap = 50}, Case{.gap = 100}, Case{.gap = 300},
                                           Case{.gap = 600}, Case{.kind = Case::Chord}, Case{.kind = Case::ShortHold}),
                         [](const ::testing::TestParamInfo<Case>& c) { return c.param.name(); });

}  // namespace
}  // namespace pelzan::e2e

int main(int argc, char** argv) {
  // Before any thread: the namespace of the whole process.
  (void)pelzan::e2e::enter_private_desktop_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
