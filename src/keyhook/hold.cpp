#include "keyhook/hold.hpp"

#include <spdlog/spdlog.h>

#include <thread>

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
  return [clock = std::move(clock)](std::function<void()> confirm) {
    std::thread([clock, confirm = std::move(confirm)] {
      clock->sleep_for(kHoldDelay);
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

void HoldListener::on_input(HoldInput input) {
  if (input == HoldInput::Ignored) return;
  std::uint64_t fresh = 0;
  {
    auto g = state_.lock();
    if (!g) return;
    HoldState& s = **g;
    switch (input) {
      case HoldInput::RightCtrlDown:
        if (s.pressed) return;  // the keyboard repeating a held key
        s.pressed = true;
        s.interrupted = false;
        s.started = false;
        fresh = ++s.generation;
        break;
      case HoldInput::OtherInput:
        if (s.pressed && !s.started) s.interrupted = true;
        return;
      case HoldInput::RightCtrlBroken:
        if (!s.pressed) return;
        s.pressed = false;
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
        // Another key seen beside it (in an X11 window): a chord, which needs no word.
        const bool tell = !s.interrupted && unheld_;
        if (!s.started) {
          spdlog::info("[Keyhook] Right Ctrl was let go or used with another key before the desktop could tell: no hold");
          if (tell) unheld_(false);
          return;
        }
        s.started = false;
        spdlog::info("[Keyhook] Right Ctrl was let go or used with another key before the desktop could tell: the hold "
                     "ends and its dictation is cancelled");
        if (tell) unheld_(true);
        else if (cancel_) cancel_();
        emit_edge("up");
        return;
      }
      case HoldInput::RightCtrlUp:
        s.pressed = false;
        if (s.started) {
          s.started = false;
          spdlog::info("[Keyhook] Right Ctrl hold ended");
          emit_edge("up");
        }
        return;
      default: return;
    }
  }
  // Hold lock released: start this press's delay.
  start_delay_([weak = weak_from_this(), fresh] {
    if (auto self = weak.lock()) self->confirm(fresh);
  });
}

void HoldListener::confirm(std::uint64_t generation) {
  auto g = state_.lock();
  if (!g) return;
  HoldState& s = **g;
  if (s.generation != generation || !s.pressed || s.interrupted || s.started) return;
  s.started = true;
  spdlog::info("[Keyhook] Right Ctrl hold started");
  emit_edge("down");
}

// Runs under the hold lock, so the edges of one press never interleave.
void HoldListener::emit_edge(std::string_view state) {
  if (state == "down" && wall_ms() < paused_until_ms_.load()) {
    spdlog::info("[Keyhook] hold ignored: triggers are paused");
    return;
  }
  spdlog::info("[voice-timing] event=key_{} source={} at_ms={}", state, "keyboard", wall_ms());
  if (!emit_) return;
  if (auto r = emit_(state); !r) spdlog::error("Failed to emit hold event: {}", r.error());
}

void HoldListener::set_triggers_paused(bool paused) {
  if (paused) {
    paused_until_ms_.exchange(wall_ms() + static_cast<std::uint64_t>(kPauseMillis));
    spdlog::info("[Keyhook] hold-to-talk triggers {}", "paused");
  } else {
    paused_until_ms_.exchange(0);
    spdlog::info("[Keyhook] hold-to-talk triggers {}", "resumed");
  }
}

}  // namespace pelzan::keyhook
