// Every word from the press, on X11: the real program on the private desktop (Xvfb and openbox)
// with a microphone that, like every real one, loses what nobody records (the real-time pipe
// microphone), and a user who starts speaking as Right Ctrl goes down: a dictation whose first
// word begins 0.1 s after the press is recognised whole, and so is a second one pressed 0, 50,
// 100, 300 or 600 ms after the release, both texts in order; the kept audio of each begins at its
// press. Once more with the program pinned to two cores. A chord and a short hold keep nothing of
// their audio. Each case is judged by what it produced, its stimulus by when its key and speech
// really went out (support/planned_holds.hpp).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "e2e/support/planned_holds.hpp"
#include "e2e/support/road.hpp"

namespace pelzan::e2e {
namespace {

struct Speech {
  std::vector<std::vector<std::int16_t>> clips;  // the fixture's sentences, each from its first word
  std::vector<std::string> words;
};

Speech fixture_speech() {
  Speech s;
  auto all = read_wav_s16(fixture_dir() / "dictation.wav");
  if (all) s.clips = sentence_clips(*all);
  s.words = fixture_sentences();
  return s;
}

// A case: two dictations in a row (one alone when `gap` is none), a chord, or a short hold.
struct Case {
  enum Kind { InARow, Chord, ShortHold } kind = InARow;
  std::optional<int> gap;
  std::string name() const {
    if (kind == Chord) return "AChordKeepsNothingOfItsAudio";
    if (kind == ShortHold) return "AShortHoldKeepsNothingOfItsAudio";
    return gap ? fmt::format("SecondPress{}msAfterTheRelease", *gap) : std::string("Alone");
  }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name(); }

// One program for the cases of a suite, on the options `Options::get()` gives.
template <typename Options>
class PressFirst : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    speech_ = fixture_speech();
    auto options = Options::get();
    if (!options) {
      skip_ = options.error();
      return;
    }
    auto road = Road::open(*options);
    if (!road) failure_ = road.error();
    else road_ = std::move(*road);
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_EQ(speech_.clips.size(), speech_.words.size()) << "the fixture's sentences could not be cut apart";
    ASSERT_TRUE(road_->program_running()) << road_->log().tail(60);
  }

  void run(const Case& c) {
    std::function<Attempt()> attempt;
    switch (c.kind) {
      case Case::InARow:
        // The first sentence, then the second `gap` after its release.
        attempt = [&] {
          return dictations_in_a_row(*road_, Said{{.speech = speech_.clips[0]}, speech_.words[0]},
                                     c.gap ? std::optional(Said{{.speech = speech_.clips[1], .after_release = Millis(*c.gap)}, speech_.words[1]})
                                           : std::nullopt);
        };
        break;
      case Case::Chord:
        // Right Ctrl+C with speech from 0.1 s after the press, Right Ctrl held 1.5 s.
        attempt = [&] { return nothing_of_it_kept(*road_, speech_.clips[0], speech_.words[0], NoDictation{.chord_after = 60ms}); };
        break;
      case Case::ShortHold:
        // Right Ctrl let go 120 ms after the press (before the hold is told), speaking from 0.1 s.
        attempt = [&] {
          return nothing_of_it_kept(*road_, speech_.clips[0], speech_.words[0], NoDictation{.release_after = 120ms});
        };
        break;
    }
    PELZAN_JUDGE_BY_WHAT_IT_PRODUCED(attempt);
    // The program's microphone closes before the next case's first press.
    std::this_thread::sleep_for(1s);
  }

  static inline Speech speech_;
  static inline std::unique_ptr<Road> road_;
  static inline std::string skip_, failure_;
};

struct AllCores {
  static std::expected<SandboxOptions, std::string> get() { return SandboxOptions{.model = "grammar", .mic = MicMode::RealTime}; }
};
struct TwoCores {
  static std::expected<SandboxOptions, std::string> get() {
    auto cpus = two_cpus();
    if (!cpus) return std::unexpected(std::string("this process may run on fewer than two cores"));
    return SandboxOptions{.model = "grammar", .mic = MicMode::RealTime, .cpus = *cpus};
  }
};

using E2ePressFirst = PressFirst<AllCores>;
using E2ePressFirstOnTwoCores = PressFirst<TwoCores>;

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name(); }

TEST_P(E2ePressFirst, FromThePress) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(X11, E2ePressFirst,
                         ::testing::Values(Case{}, Case{.gap = 0}, Case{.gap = 50}, Case{.gap = 100}, Case{.gap = 300},
                                           Case{.gap = 600}, Case{.kind = Case::Chord}, Case{.kind = Case::ShortHold}),
                         case_name);

TEST_P(E2ePressFirstOnTwoCores, FromThePress) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(X11, E2ePressFirstOnTwoCores,
                         ::testing::Values(Case{}, Case{.gap = 0}, Case{.gap = 50}, Case{.gap = 100}, Case{.gap = 300},
                                           Case{.gap = 600}),
                         case_name);

}  // namespace
}  // namespace pelzan::e2e
