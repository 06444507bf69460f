// The Right Ctrl hold-to-talk listener: Right Ctrl held 180 ms on its own (no other key,
// mouse button or wheel in between) gives `keyhook:hold` "down", its release after that "up".
// The listener only observes input; a pause suppresses "down" edges for 60 s.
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
enum class HoldInput : std::uint8_t { RightCtrlDown, RightCtrlUp, OtherInput, Ignored, RightCtrlBroken, RightCtrlUnheld };

// Classifies a desktop input event; the keys the program sends itself are ignored.
HoldInput classify_hold_input(const platform::InputEvent& event);

struct HoldState {
  bool pressed = false;
  bool interrupted = false;
  bool started = false;
  std::uint64_t generation = 0;
};

class HoldListener : public std::enable_shared_from_this<HoldListener> {
 public:
  // Emits one edge ("down" or "up"); answers the framework's error text on failure.
  using Emit = std::function<std::expected<void, std::string>(std::string_view state)>;
  // Runs `confirm` once kHoldDelay has passed (on a thread of its own in the real listener).
  using StartDelay = std::function<void(std::function<void()> confirm)>;

  // Make it with std::make_shared: a pending delay holds it only weakly.
  HoldListener(std::shared_ptr<const core::Clock> clock, Emit emit, StartDelay start_delay = {});

  // The input handler: flips flags under the hold lock, never waits.
  void on_input(HoldInput input);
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
  void emit_edge(std::string_view state);
  std::uint64_t wall_ms() const;

  std::shared_ptr<const core::Clock> clock_;
  Emit emit_;
  StartDelay start_delay_;
  std::function<void()> cancel_;
  std::function<void(bool started)> unheld_;
  core::Poisonable<HoldState> state_;
  std::atomic<std::uint64_t> paused_until_ms_{0};
};

}  // namespace pelzan::keyhook
