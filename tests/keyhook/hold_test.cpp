#include "keyhook/hold.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace pelzan::keyhook {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::InputKind;

// How the machine runs a case: on time, or late. `lag`: every input reaches the listener that
// long after it happened (stamped with its own time), and every delay wakes that long after its
// time; `starved`: the delays' thread does not run until the case is over (a long pause). A case
// means the same in every mode: the listener judges input by when it happened.
struct Pace {
  std::chrono::milliseconds lag{0};
  bool starved = false;
  const char* name = "on time";
};
const Pace kPaces[] = {{}, {150ms, false, "everything 150 ms late"}, {0ms, true, "the delays starved"},
                       {150ms, true, "late and starved"}};

// A listener on a fake clock whose 180 ms delays run when the test advances the clock.
struct Fixture {
  Pace pace;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::vector<std::pair<core::SteadyTime, std::function<void()>>> delays;
  std::vector<std::string> edges;
  std::vector<std::string> news;  // what the press watch was told
  std::vector<core::SteadyTime> pressed_at;
  std::vector<std::uint64_t> numbers;  // the press each news was of
  int cancels = 0;
  std::shared_ptr<HoldListener> hold = std::make_shared<HoldListener>(
      clock,
      [this](std::string_view s) -> std::expected<void, std::string> {
        edges.emplace_back(s);
        return {};
      },
      [this](core::SteadyTime due, std::function<void()> confirm) { delays.emplace_back(due, std::move(confirm)); });

  explicit Fixture(Pace p = {}) : pace(p) {
    clock->advance(pace.lag);
    hold->set_cancel([this] { edges.emplace_back("cancel"); });
    hold->set_press_watch([this](PressNews n, std::uint64_t press, core::SteadyTime at) {
      news.emplace_back(n == PressNews::Pressed    ? "pressed"
                        : n == PressNews::Held     ? "held"
                        : n == PressNews::Possible ? "possible"
                                                   : "nothing");
      numbers.push_back(press);
      if (n == PressNews::Pressed || n == PressNews::Possible) pressed_at.push_back(at);
    });
  }

  // When the input now reaching the listener happened.
  core::SteadyTime happened() const { return clock->now() - pace.lag; }

  void fire() {
    const auto now = happened();
    for (auto it = delays.begin(); it != delays.end();) {
      if (it->first <= now) {
        auto f = std::move(it->second);
        it = delays.erase(it);
        f();
      } else {
        ++it;
      }
    }
  }

  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    if (!pace.starved) fire();
  }

  void input(HoldInput i) { hold->on_input(i, happened()); }

  // Steps: "R+" / "R-" Right Ctrl down / up, "R!" the desktop found the hold part of a chord
  // (a cancel is logged in the edges as "cancel"), "R?" the desktop could not tell the press
  // from a chord (the word to the user is logged as "unheld" or "unheld+cancel"), "R~" the desktop
  // tells a possible press, "R_" that it was none, "R*" a repeated down, "LC" Left Ctrl down, "RA"
  // Right Alt down, "K" another key down, "k" its release, "IK" another key down sent by another
  // program (xdotool, a remote desktop: the user's all the same), "PASTE" the program's own
  // paste chord (Ctrl+V, marked own by the input watch), "B" a button down, "b" a button up,
  // "W" a wheel step, "M" a mouse move, "P" pause, "U" resume, a number: milliseconds pass.
  void run(const std::string& steps) {
    std::istringstream in(steps);
    std::string s;
    auto key = [&](InputKind kind, platform::VirtualKey k, bool repeat = false, bool injected = false,
                   bool own = false) {
      InputEvent e;
      e.kind = kind;
      e.key = k;
      e.repeat = repeat;
      e.injected = injected;
      e.own = own;
      input(classify_hold_input(e));
    };
    while (in >> s) {
      using namespace platform::vk;
      if (s == "R+") key(InputKind::KeyDown, RightCtrl);
      else if (s == "R*") key(InputKind::KeyDown, RightCtrl, true);
      else if (s == "R-") key(InputKind::KeyUp, RightCtrl);
      else if (s == "R!") input(HoldInput::RightCtrlBroken);
      else if (s == "R?") input(HoldInput::RightCtrlUnheld);
      else if (s == "R~") input(HoldInput::RightCtrlPossible);
      else if (s == "R_") input(HoldInput::RightCtrlWithdrawn);
      else if (s == "LC") key(InputKind::KeyDown, LeftCtrl);
      else if (s == "RA") key(InputKind::KeyDown, RightAlt);
      else if (s == "K") key(InputKind::KeyDown, letter('K'));
      else if (s == "k") key(InputKind::KeyUp, letter('K'));
      else if (s == "IK") key(InputKind::KeyDown, letter('K'), false, true);
      else if (s == "PASTE") {
        key(InputKind::KeyDown, LeftCtrl, false, true, true);
        key(InputKind::KeyDown, letter('V'), false, true, true);
        key(InputKind::KeyUp, letter('V'), false, true, true);
        key(InputKind::KeyUp, LeftCtrl, false, true, true);
      }
      else if (s == "B") key(InputKind::ButtonDown, 0);
      else if (s == "b") key(InputKind::ButtonUp, 0);
      else if (s == "W") key(InputKind::Wheel, 0);
      else if (s == "M") key(InputKind::Motion, 0);
      else if (s == "P") hold->set_triggers_paused(true);
      else if (s == "U") hold->set_triggers_paused(false);
      else advance(std::chrono::milliseconds(std::stoi(s)));
    }
    fire();  // the case is over: a starved delay runs at last
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : " ") + e;
  return out;
}

TEST(HoldListener, EmitsEdgesOnlyForRightCtrlHeldAlone) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"R+ 100 R- 200", ""},                                  // a tap
      {"R+ 179 R- 10", ""},                                   // released just before the decision
      {"R+ 180", "down"},                                     // confirmed at 180 ms
      {"R+ 180 R- ", "down up"},
      {"R+ 100 R* 50 R* 50 R* 500 R- ", "down up"},           // repeats change nothing
      {"R+ 100 K 100 R- ", ""},                               // used as a modifier
      {"R+ 100 B 100 R- ", ""},
      {"R+ 100 W 100 R- ", ""},
      {"R+ 100 RA 100 R- ", ""},                              // Right Alt is another key
      {"R+ 100 M b k 100 R- ", "down up"},                    // moves and releases do not count
      {"R+ 200 K k B W R- ", "down up"},                      // after the down nothing interrupts
      {"LC 300", ""},                                         // Left Ctrl is not the trigger
      {"R+ 100 R- 50 R+ 50 30", ""},                          // first delay finds a newer press
      {"R+ 100 R- 50 R+ 50 130 R- ", "down up"},              // the second press is judged alone
      {"R+ 100 K R- 20 R+ 200 R- ", "down up"},               // a fresh press clears interrupted
      {"P R+ 200 R- ", "up"},                                 // paused: no down, the up still goes
      {"R+ 200 P 100 R- ", "down up"},                        // confirmed before the pause
      {"P 59000 R+ 200 R- 800 R+ 200 R- ", "up down up"},     // the pause ends at 60 s by itself
      {"P 30000 P 40000 R+ 200 R- ", "up"},                   // renewed: 60 s from the later request
      {"P U R+ 200 R- ", "down up"},                          // resumed at once
      {"R+ 40 PASTE 140 R- ", "down up"},                     // the last dictation's paste lands
      {"PASTE R+ PASTE 180 R- ", "down up"},
      {"R+ 40 PASTE K 140 R- ", ""},                          // the user's own key still counts
      {"R+ 100 IK 100 R- ", ""},                              // so do keys another program sends
  };
  for (const Pace& pace : kPaces) {
    for (const auto& [steps, want] : table) {
      Fixture f(pace);
      f.run(steps);
      EXPECT_EQ(joined(f.edges), want) << steps << " (" << pace.name << ")";
    }
  }
}

// A chord the desktop tells of late (sway: once its key repeat of the held key failed to come):
// before the hold began there is none, after it the dictation is cancelled before its "up".
TEST(HoldListener, AHoldFoundPartOfAChordIsNoneOrCancelled) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"R+ 100 R! 200", ""},                      // found before the hold's 180 ms
      {"R+ 700 R! 100", "down cancel up"},        // found once the hold began
      {"R+ 700 R! R- R! 100", "down cancel up"},  // nothing more after it
      {"R+ 700 R! R+ 200 R- ", "down cancel up down up"},  // the next press is a fresh one
      {"R! R+ 200 R- ", "down up"},               // nothing held: nothing to cancel
  };
  for (const Pace& pace : kPaces) {
    for (const auto& [steps, want] : table) {
      Fixture f(pace);
      f.run(steps);
      EXPECT_EQ(joined(f.edges), want) << steps << " (" << pace.name << ")";
    }
  }
}

// A press the desktop could not tell from a chord (sway: let go before its repeat's delay): no
// hold, one that began ends, and the user is told to hold longer unless another key was seen
// beside it (then it was a chord); the word to the user cancels a begun dictation in place of
// the chord's cancel, before its "up".
TEST(HoldListener, APressTooShortToTellFromAChordIsToldUnlessAnotherKeyWasSeen) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"R+ 100 R? 200", "unheld"},                      // a tap: no hold, a word
      {"R+ 700 R? 100", "down unheld+cancel up"},       // a 0.4 s hold: its dictation cancelled
      {"R+ 50 K 600 R? 100", ""},                       // another key seen: a chord, no word
      {"R+ 700 R? R- R? 100", "down unheld+cancel up"}, // nothing more after it
      {"R+ 700 R? R+ 200 R- ", "down unheld+cancel up down up"},
      {"R? R+ 200 R- ", "down up"},                     // nothing pressed: nothing told
  };
  for (const Pace& pace : kPaces) {
    for (const auto& [steps, want] : table) {
      Fixture f(pace);
      f.hold->set_unheld([&f](bool started) { f.edges.emplace_back(started ? "unheld+cancel" : "unheld"); });
      f.run(steps);
      EXPECT_EQ(joined(f.edges), want) << steps << " (" << pace.name << ")";
    }
  }
  // Without a word to tell, a begun dictation is still cancelled.
  Fixture f;
  f.run("R+ 700 R? 100");
  EXPECT_EQ(joined(f.edges), "down cancel up");
}

// What the press watch hears of each press, in every pace: the press itself at once, then its
// hold confirmed (before its "down") or that it came to nothing, exactly once.
TEST(HoldListener, ThePressWatchHearsEachPressAndWhatItCameTo) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"R+ 100 R- 200", "pressed nothing"},                 // let go before its hold
      {"R+ 180 R- ", "pressed held"},                       // the release of a hold tells nothing more
      {"R+ 100 R* 50 R* 500 R- ", "pressed held"},
      {"R+ 100 K 100 K R- ", "pressed nothing"},            // a chord, told once
      {"R+ 40 PASTE 140 R- ", "pressed held"},              // the program's own keys are no chord
      {"R+ 100 R! 200", "pressed nothing"},
      {"R+ 700 R! 100", "pressed held nothing"},            // a chord found late takes its audio back
      {"R+ 100 R? 200", "pressed nothing"},
      {"R+ 700 R? 100", "pressed held nothing"},
      {"P R+ 200 R- ", ""},                                 // paused: no dictation will start
      {"P 59000 R+ 200 R- 800 R+ 200 R- ", "pressed held"}, // the pause ended by the second
      {"R+ 200 P 100 R- ", "pressed held"},
      {"R+ 100 R- 50 R+ 200 R- ", "pressed nothing pressed held"},
      {"M b W", ""},
  };
  for (const Pace& pace : kPaces) {
    for (const auto& [steps, want] : table) {
      Fixture f(pace);
      f.run(steps);
      EXPECT_EQ(joined(f.news), want) << steps << " (" << pace.name << ")";
      for (const auto& at : f.pressed_at) EXPECT_LE(at, f.happened()) << steps;
    }
  }
  // A hold whose "down" reached no page started nothing: its press came to nothing.
  Fixture f;
  f.hold = std::make_shared<HoldListener>(
      f.clock, [](std::string_view) -> std::expected<void, std::string> { return std::unexpected(std::string("gone")); },
      [&f](core::SteadyTime due, std::function<void()> confirm) { f.delays.emplace_back(due, std::move(confirm)); });
  f.hold->set_press_watch([&f](PressNews n, std::uint64_t, core::SteadyTime) {
    f.news.emplace_back(n == PressNews::Pressed ? "pressed" : n == PressNews::Held ? "held" : "nothing");
  });
  f.run("R+ 200 R- ");
  EXPECT_EQ(joined(f.news), "pressed held nothing");
}

// A possible press (sway: one it can tell only later) reaches the press watch alone, as a press
// of its own number; no hold begins. Withdrawn, it came to nothing; a press told after it is a
// newer one. One possible press stands for the next until it is known; none begins while Right
// Ctrl is down or the triggers are paused.
TEST(HoldListener, APossiblePressIsToldToThePressWatchAloneUntilWhatItWasIsKnown) {
  struct Row {
    std::string steps, news, edges;
  };
  const std::vector<Row> table = {
      {"R~ 300 R_ 100", "possible nothing", ""},
      {"R~ 300 R+ 200 R- ", "possible pressed held", "down up"},
      {"R~ 100 R~ 300 R_ R_", "possible nothing", ""},
      {"R~ 100 K 100 R_", "possible nothing", ""},  // what it was is the desktop's to tell
      {"R+ 700 R~ R- 300 R_", "pressed held", "down up"},
      {"R+ 700 R- R~ 600 R+ 300 R- ", "pressed held possible pressed held", "down up down up"},
      {"P R~ 200 R_", "", ""},
  };
  for (const Pace& pace : kPaces) {
    for (const auto& row : table) {
      Fixture f(pace);
      f.run(row.steps);
      EXPECT_EQ(joined(f.news), row.news) << row.steps << " (" << pace.name << ")";
      EXPECT_EQ(joined(f.edges), row.edges) << row.steps << " (" << pace.name << ")";
      EXPECT_FALSE(f.hold->state().pressed) << row.steps;
      // A possible press's news carries its own number, and a press after it a newer one.
      for (std::size_t i = 0; i < f.news.size(); ++i) {
        if (f.news[i] != "possible") continue;
        for (std::size_t j = i + 1; j < f.news.size(); ++j) {
          if (f.news[j] == "nothing") {
            EXPECT_EQ(f.numbers[j], f.numbers[i]) << row.steps;
          }
          if (f.news[j] == "pressed") {
            EXPECT_GT(f.numbers[j], f.numbers[i]) << row.steps;
          }
        }
      }
    }
  }
  // The possible press's time is the one the desktop told.
  Fixture f;
  const auto possible = f.clock->now();
  f.clock->advance(100ms);
  f.hold->on_input(HoldInput::RightCtrlPossible, possible);
  EXPECT_EQ(f.pressed_at, std::vector<core::SteadyTime>{possible});
  EXPECT_TRUE(f.delays.empty()) << "no hold is counted from a possible press";
}

// A press the key watch tells late (sway, at its key repeat) with its own time: the watch hears
// that time, and the 180 ms count from it, so a press held long enough by then is a hold at once.
TEST(HoldListener, APressToldLateCountsFromItsOwnTime) {
  for (const auto late : {50ms, 179ms, 180ms, 600ms}) {
    Fixture f;
    const auto pressed = f.clock->now();
    f.clock->advance(late);
    f.hold->on_input(HoldInput::RightCtrlDown, pressed);
    ASSERT_EQ(f.pressed_at.size(), 1u);
    EXPECT_EQ(f.pressed_at[0], pressed) << late.count();
    ASSERT_EQ(f.delays.size(), 1u);
    EXPECT_EQ(f.delays[0].first, pressed + kHoldDelay) << late.count();
    f.advance(0ms);
    EXPECT_EQ(joined(f.edges), late >= kHoldDelay ? "down" : "") << late.count();
    f.advance(kHoldDelay);
    EXPECT_EQ(joined(f.edges), "down") << late.count();
  }
  // A stamp from the future is taken as now.
  Fixture f;
  f.hold->on_input(HoldInput::RightCtrlDown, f.clock->now() + 5s);
  EXPECT_EQ(f.pressed_at.at(0), f.clock->now());
}

TEST(HoldListener, InterruptedStaysUntilTheNextFreshPress) {
  Fixture f;
  f.run("R+ 50 K R-");
  EXPECT_TRUE(f.hold->state().interrupted);
  EXPECT_FALSE(f.hold->state().pressed);
  f.run("R+");
  EXPECT_FALSE(f.hold->state().interrupted);
  EXPECT_EQ(f.hold->state().generation, 2u);
}

TEST(HoldListener, PauseDeadlineIsSixtySecondsOfWallTime) {
  Fixture f;
  const auto now = static_cast<std::uint64_t>(f.clock->unix_millis());
  f.hold->set_triggers_paused(true);
  EXPECT_EQ(f.hold->paused_until_ms(), now + 60'000);
  f.hold->set_triggers_paused(false);
  EXPECT_EQ(f.hold->paused_until_ms(), 0u);
  // A wall clock before the epoch reads as 0: the deadline is just 60,000.
  f.clock->set_wall(core::WallTime{} - 5s);
  f.hold->set_triggers_paused(true);
  EXPECT_EQ(f.hold->paused_until_ms(), 60'000u);
}

TEST(HoldListener, FailedEmissionKeepsTheState) {
  auto clock = std::make_shared<core::FakeClock>();
  std::vector<std::function<void()>> delays;
  int calls = 0;
  auto hold = std::make_shared<HoldListener>(
      clock, [&](std::string_view) -> std::expected<void, std::string> { ++calls; return std::unexpected(std::string("gone")); },
      [&](core::SteadyTime, std::function<void()> c) { delays.push_back(std::move(c)); });
  hold->on_input(HoldInput::RightCtrlDown);
  delays.at(0)();
  EXPECT_TRUE(hold->state().started);
  hold->on_input(HoldInput::RightCtrlUp);
  EXPECT_EQ(calls, 2);  // the up still followed the failed down
}

TEST(HoldListener, DelayThreadWaitsOnTheClock) {
  auto clock = std::make_shared<core::FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> edges;
  auto hold = std::make_shared<HoldListener>(clock, [&](std::string_view s) -> std::expected<void, std::string> {
    std::lock_guard l(mu);
    edges.emplace_back(s);
    cv.notify_all();
    return {};
  });
  hold->on_input(HoldInput::RightCtrlDown);
  ASSERT_TRUE(clock->await_waiters(1));
  clock->advance(179ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(edges.empty());
  }
  clock->advance(1ms);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !edges.empty(); }));
  EXPECT_EQ(edges, std::vector<std::string>{"down"});
}

}  // namespace
}  // namespace pelzan::keyhook
