#include "keyhook/hold.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace pelzan::keyhook {

HoldInput classify_hold_input(const platform::InputEvent& event) {
  using platform::InputKind;
  // The program's own keys (a paste chord for the last dictation, a copy) are not the user's.
  if (event.own) return HoldInput::Ignored;
  switch (event.kind) {
    case InputKind::KeyDown:
      return event.key == platform::vk::RightCtrl ? HoldInput::RightCtrlDown : HoldInput::OtherInput;
    case InputKind::KeyUp:
      return event.key == platform::vk::RightCtrl ? HoldInput::RightCtrlUp : HoldInput::Ignored;
    case InputKind::ButtonDown:
    case InputKind::Wheel: return HoldInput::OtherInput;
    default: return HoldInput::Ignored;
  }
}

HoldListener::HoldListener(std::shared_ptr<const core::Clock> clock, Emit emit, StartDelay start_delay)
    : clock_(std::move(clock)), emit_(std::move(emit)), start_delay_(std::move(start_delay)) {
  if (!start_delay_) start_delay_ = thread_delay(clock_);
}

HoldListener::StartDelay HoldListener::thread_delay(std::shared_ptr<const core::Clock> clock) {
  return [clock = std::move(clock)](core::SteadyTime due, std::function<void()> confirm) {
    std::thread([clock, due, confirm = std::move(confirm)] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      clock->wait_until(lock, cv, due, [] { return false; });
      confirm();
    }).detach();
  };
}

std::uint64_t HoldListener::wall_ms() const {
  const auto ms = clock_->unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HoldState HoldListener::state() {
  auto g = state_.lock();
  return g ? **g : HoldState{};
}

void HoldListener::tell(PressNews news, std::uint64_t press, core::SteadyTime at) {
  if (press_watch_) press_watch_(news, press, at);
}

void HoldListener::tell_outcome(HoldState& s, PressNews news) {
  if (!s.told) return;
  if (news == PressNews::CameToNothing) s.told = false;  // told once
  tell(news, s.generation);
}

void HoldListener::on_input(HoldInput input, core::SteadyTime at) {
  if (input == HoldInput::Ignored) return;
  std::uint64_t fresh = 0;
  const core::SteadyTime now = clock_->now();
  if (at == core::SteadyTime{} || at > now) at = now;
  {
    auto g = state_.lock();
    if (!g) return;
    HoldState& s = **g;
    // Input is judged at the time it happened: a press held on its own for the hold's delay by
    // then was a hold, however late its delay or this input reached the listener.
    if (s.pressed && !s.started && !s.interrupted && at >= s.pressed_at + kHoldDelay) start_hold(s);
    switch (input) {
      case HoldInput::RightCtrlPossible:
        // (While a press is down none can begin; one already possible stands for this one too.)
        if (s.pressed || s.possible != 0) return;
        if (paused_at(at + kHoldDelay)) return;  // it would start nothing
        s.possible = ++s.generation;
        tell(PressNews::Possible, s.possible, at);
        return;
      case HoldInput::RightCtrlWithdrawn:
        if (s.possible == 0) return;
        tell(PressNews::CameToNothing, std::exchange(s.possible, 0));
        return;
      case HoldInput::RightCtrlDown:
        if (s.pressed) return;  // the keyboard repeating a held key
        s.possible = 0;  // what it was: this press, newer than it
        s.pressed = true;
        s.interrupted = false;
        s.started = false;
        s.pressed_at = at;
        fresh = ++s.generation;
        // A press while the triggers are paused will start nothing: no audio is kept for it.
        s.told = !paused_at(at + kHoldDelay);
        if (s.told) tell(PressNews::Pressed, fresh, at);
        break;
      case HoldInput::OtherInput:
        if (s.pressed && !s.started && !s.interrupted) {
          s.interrupted = true;
          tell_outcome(s, PressNews::CameToNothing);
        }
        return;
      case HoldInput::RightCtrlBroken:
        if (!s.pressed) return;
        s.pressed = false;
        tell_outcome(s, PressNews::CameToNothing);
        if (!s.started) {
          spdlog::info("[Keyhook] Right Ctrl was part of a chord: no hold");
          return;
        }
        s.started = false;
        spdlog::info("[Keyhook] Right Ctrl was part of a chord: the hold ends and its dictation is cancelled");
        if (cancel_) cancel_();
        emit_edge("up");
        return;
      case HoldInput::RightCtrlUnheld: {
        if (!s.pressed) return;
        s.pressed = false;
        tell_outcome(s, PressNews::CameToNothing);
        // Another key seen beside it (in an X11 window): a chord, which needs no word.
        const bool tell_user = !s.interrupted && unheld_;
        if (!s.started) {
          spdlog::info("[Keyhook] Right Ctrl was let go or used with another key before the desktop could tell: no hold");
          if (tell_user) unheld_(false);
          return;
        }
        s.started = false;
        spdlog::info("[Keyhook] Right Ctrl was let go or used with another key before the desktop could tell: the hold "
                     "ends and its dictation is cancelled");
        if (tell_user) unheld_(true);
        else if (cancel_) cancel_();
        emit_edge("up");
        return;
      }
      case HoldInput::RightCtrlUp:
        if (!s.pressed) return;
        s.pressed = false;
        if (s.started) {
          s.started = false;
          spdlog::info("[Keyhook] Right Ctrl hold ended");
          emit_edge("up");
        } else {
          tell_outcome(s, PressNews::CameToNothing);  // let go before its hold
        }
        return;
      default: return;
    }
  }
  // Hold lock released: start this press's delay, counted from the press.
  start_delay_(at + kHoldDelay, [weak = weak_from_this(), fresh] {
    if (auto self = weak.lock()) self->confirm(fresh);
  });
}

void HoldListener::confirm(std::uint64_t generation) {
  auto g = state_.lock();
  if (!g) return;
  HoldState& s = **g;
  if (s.generation != generation) return;
  start_hold(s);
}

void HoldListener::start_hold(HoldState& s) {
  if (!s.pressed || s.interrupted || s.started) return;
  s.started = true;
  spdlog::info("[Keyhook] Right Ctrl hold started");
  // Told before the "down", so that the page's start finds the press held.
  const bool paused = paused_at(s.pressed_at + kHoldDelay);
  if (!paused) tell_outcome(s, PressNews::Held);
  if (!emit_edge("down", paused)) tell_outcome(s, PressNews::CameToNothing);  // paused, or reached no page
}

// Whether a hold that began at `began` falls in the pause: one that began before the pause was
// asked for is not held back by it, however late its "down" is emitted.
bool HoldListener::paused_at(core::SteadyTime began) const {
  const core::SteadyTime now = clock_->now();
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(began - now).count();
  const std::int64_t then = static_cast<std::int64_t>(wall_ms()) + offset;
  const std::uint64_t wall_then = then > 0 ? static_cast<std::uint64_t>(then) : 0;
  const core::SteadyTime since{core::SteadyTime::duration{paused_since_.load()}};
  return began >= since && wall_then < paused_until_ms_.load();
}

// Runs under the hold lock, so the edges of one press never interleave. False when the edge
// reached no one (held back by the pause, or its emission failed).
bool HoldListener::emit_edge(std::string_view state, bool paused) {
  if (state == "down" && paused) {
    spdlog::info("[Keyhook] hold ignored: triggers are paused");
    return false;
  }
  spdlog::info("[voice-timing] event=key_{} source={} at_ms={}", state, "keyboard", wall_ms());
  if (!emit_) return true;
  if (auto r = emit_(state); !r) {
    spdlog::error("Failed to emit hold event: {}", r.error());
    return false;
  }
  return true;
}

void HoldListener::set_triggers_paused(bool paused) {
  if (paused) {
    paused_since_.store(clock_->now().time_since_epoch().count());
    paused_until_ms_.exchange(wall_ms() + static_cast<std::uint64_t>(kPauseMillis));
    spdlog::info("[Keyhook] hold-to-talk triggers {}", "paused");
  } else {
    paused_until_ms_.exchange(0);
    spdlog::info("[Keyhook] hold-to-talk triggers {}", "resumed");
  }
}

}  // namespace pelzan::keyhook
