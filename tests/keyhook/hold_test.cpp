#include "keyhook/hold.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace pelzan::keyhook {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::InputKind;

// A listener on a fake clock whose 180 ms delays run when the test advances the clock.
struct Fixture {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::vector<std::pair<core::SteadyTime, std::function<void()>>> delays;
  std::vector<std::string> edges;
  int cancels = 0;
  std::shared_ptr<HoldListener> hold = std::make_shared<HoldListener>(
      clock,
      [this](std::string_view s) -> std::expected<void, std::string> {
        edges.emplace_back(s);
        return {};
      },
      [this](core::SteadyTime due, std::function<void()> confirm) { delays.emplace_back(due, std::move(confirm)); });

  Fixture() {
    hold->set_cancel([this] { edges.emplace_back("cancel"); });
  }

  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    auto now = clock->now();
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

  // Steps: "R+" / "R-" Right Ctrl down / up, "R!" the desktop found the hold part of a chord
  // (a cancel is logged in the edges as "cancel"), "R?" the desktop could not tell the press
  // from a chord (the word to the user is logged as "unheld" or "unheld+cancel"), "R*" a repeated down, "LC" Left Ctrl down, "RA"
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
      hold->on_input(classify_hold_input(e));
    };
    while (in >> s) {
      using namespace platform::vk;
      if (s == "R+") key(InputKind::KeyDown, RightCtrl);
      else if (s == "R*") key(InputKind::KeyDown, RightCtrl, true);
      else if (s == "R-") key(InputKind::KeyUp, RightCtrl);
      else if (s == "R!") hold->on_input(HoldInput::RightCtrlBroken);
      else if (s == "R?") hold->on_input(HoldInput::RightCtrlUnheld);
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
  for (const auto& [steps, want] : table) {
    Fixture f;
    f.run(steps);
    EXPECT_EQ(joined(f.edges), want) << steps;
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
  for (const auto& [steps, want] : table) {
    Fixture f;
    f.run(steps);
    EXPECT_EQ(joined(f.edges), want) << steps;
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
  for (const auto& [steps, want] : table) {
    Fixture f;
    f.hold->set_unheld([&f](bool started) { f.edges.emplace_back(started ? "unheld+cancel" : "unheld"); });
    f.run(steps);
    EXPECT_EQ(joined(f.edges), want) << steps;
  }
  // Without a word to tell, a begun dictation is still cancelled.
  Fixture f;
  f.run("R+ 700 R? 100");
  EXPECT_EQ(joined(f.edges), "down cancel up");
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
