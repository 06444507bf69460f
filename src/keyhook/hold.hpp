// The Right Ctrl hold-to-talk listener: Right Ctrl held 180 ms on its own (no other key,
// mouse button or wheel in between) gives `keyhook:hold` "down", its release after that "up".
// The listener only observes input; a pause suppresses "down" edges for 60 s.
//
// The 180 ms count from the press itself: a key watch that tells of a press late (sway, at its
// key repeat) hands the press's own time, and a hold so told is confirmed as soon as it has been
// held that long. Beside the edges the listener tells a press watch what becomes of each press
// as it happens, so that the audio can be kept from the press on: the press itself, its hold
// confirmed (just before its "down"), or that it came to nothing (a chord, a press the desktop
// could not tell from one, let go before its hold, a "down" that reached no page). A press whose
// hold would fall in a pause of the triggers is not told at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/lock.hpp"
#include "platform/input_monitor.hpp"

namespace pelzan::keyhook {

inline constexpr std::chrono::milliseconds kHoldDelay{180};
inline constexpr std::int64_t kPauseMillis = 60'000;

// What the listener reacts to; everything else (releases of other keys, button releases,
// motion) is ignored.
// RightCtrlBroken: Right Ctrl, still down, was found to be part of a chord (the desktop tells
// that another key went down beside it): no hold, and one that began is cancelled.
// RightCtrlUnheld: Right Ctrl was let go, or used with another key, before the desktop could
// tell it was held (sway): no hold, one that began is cancelled, and unless another key was seen
// beside it the user is told to hold longer.
// RightCtrlPossible: Right Ctrl, up as far as the listener knows, may have gone down at the
// input's time, which the desktop tells only later (sway, within its key repeat's delay): no
// press and no hold, but the press watch keeps the audio from then on. A RightCtrlDown that
// follows tells what it was (a press from its own time); RightCtrlWithdrawn that it was none.
enum class HoldInput : std::uint8_t {
  RightCtrlDown,
  RightCtrlUp,
  OtherInput,
  Ignored,
  RightCtrlBroken,
  RightCtrlUnheld,
  RightCtrlPossible,
  RightCtrlWithdrawn,
};

// Classifies a desktop input event; the keys the program sends itself are ignored.
HoldInput classify_hold_input(const platform::InputEvent& event);

// What the press watch is told of a press, by the listener's number for the press. `Possible`: a
// press that may have been (RightCtrlPossible), told as a press would be; it comes to nothing
// when withdrawn, and a press told after it is a newer one (its own number, from its own time).
enum class PressNews : std::uint8_t { Pressed, Held, CameToNothing, Possible };

struct HoldState {
  bool pressed = false;
  bool interrupted = false;
  bool started = false;
  std::uint64_t generation = 0;
  core::SteadyTime pressed_at{};  // when the current press happened
  bool told = false;              // the press watch heard of the current press and not its end
  std::uint64_t possible = 0;     // the number of a possible press told and not yet known (0: none)
};

class HoldListener : public std::enable_shared_from_this<HoldListener> {
 public:
  // Emits one edge ("down" or "up"); answers the framework's error text on failure.
  using Emit = std::function<std::expected<void, std::string>(std::string_view state)>;
  // Runs `confirm` once the clock reaches `due` (the press plus kHoldDelay; on a thread of its
  // own in the real listener).
  using StartDelay = std::function<void(core::SteadyTime due, std::function<void()> confirm)>;
  // Told under the hold lock: must return at once. `at` is the press's time (Pressed and
  // Possible only).
  using PressWatch = std::function<void(PressNews news, std::uint64_t press, core::SteadyTime at)>;

  // Make it with std::make_shared: a pending delay holds it only weakly.
  HoldListener(std::shared_ptr<const core::Clock> clock, Emit emit, StartDelay start_delay = {});

  // The input handler: flips flags under the hold lock, never waits. `at` is when the input
  // happened on the steady clock (the epoch: now).
  void on_input(HoldInput input, core::SteadyTime at = {});
  void set_press_watch(PressWatch watch) { press_watch_ = std::move(watch); }
  // What cancels the dictation of a hold found to be part of a chord after it began; run under
  // the hold lock, before that hold's "up".
  void set_cancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }
  // What tells the user of a press that was not held long enough for the desktop to tell it from
  // a chord (`started`: its hold had begun, and this cancels its dictation in place of
  // `cancel`); run under the hold lock, before that hold's "up".
  void set_unheld(std::function<void(bool started)> unheld) { unheld_ = std::move(unheld); }
  // Starts or ends the pause of "down" edges.
  void set_triggers_paused(bool paused);
  std::uint64_t paused_until_ms() const { return paused_until_ms_.load(); }
  HoldState state();

  // The default delay: a detached thread sleeping on the clock.
  static StartDelay thread_delay(std::shared_ptr<const core::Clock> clock);

 private:
  void confirm(std::uint64_t generation);
  // The hold of the current press begins ("down"), unless it was interrupted or began; under
  // the hold lock.
  void start_hold(HoldState& s);
  bool emit_edge(std::string_view state, bool paused = false);
  bool paused_at(core::SteadyTime began) const;
  void tell(PressNews news, std::uint64_t press, core::SteadyTime at = {});
  // The outcome of the current press, to a watch that heard of it; "came to nothing" once.
  void tell_outcome(HoldState& s, PressNews news);
  std::uint64_t wall_ms() const;

  std::shared_ptr<const core::Clock> clock_;
  Emit emit_;
  StartDelay start_delay_;
  std::function<void()> cancel_;
  std::function<void(bool started)> unheld_;
  PressWatch press_watch_;
  core::Poisonable<HoldState> state_;
  std::atomic<std::uint64_t> paused_until_ms_{0};
  std::atomic<core::SteadyTime::rep> paused_since_{0};  // when the pause was last asked for
};

}  // namespace pelzan::keyhook
