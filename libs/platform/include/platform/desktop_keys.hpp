// Keys bound through the desktop itself, for sessions where the program cannot watch the whole
// keyboard (a Wayland session: Xwayland sees no key while a Wayland window has the focus).
// The compositor or the desktop portal tells the program when a bound key goes down and up:
// sway through a binding registered on its IPC socket, KDE Plasma and GNOME 48+ through the
// XDG desktop portal's GlobalShortcuts. A binding is an owning handle: dropping it removes it
// from the desktop.
//
// What the session offers is described by DesktopSession, so that the program can log the
// mechanism it uses and tell the user once what works on this desktop and what does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/key_grab.hpp"

namespace pelzan::platform {

enum class SessionKind : std::uint8_t { X11, Wayland };

// How the trigger key reaches the program.
enum class TriggerMechanism : std::uint8_t {
  InputWatch,       // the X11 input watch sees every key of the desktop
  SwayIpc,          // bindings registered through sway's IPC socket (press and release)
  PortalShortcuts,  // the desktop portal's GlobalShortcuts (Activated / Deactivated)
  X11Only,          // only through Xwayland: seen while an X11 window has the focus
  LeftToUser,       // a binding of the user's own holds the key on the desktop: no window sees it
};

// How the paste chord reaches the focused window.
enum class PasteMechanism : std::uint8_t {
  XTest,            // X11 XTest (an X11 desktop, or X11 windows through Xwayland only)
  VirtualKeyboard,  // zwp_virtual_keyboard_v1 on the compositor's seat
  PortalKeyboard,   // the desktop portal's RemoteDesktop keyboard
  ClipboardOnly,    // no way to send keys: the text is left on the clipboard
};

struct DesktopSession {
  SessionKind kind = SessionKind::X11;
  std::string desktop;  // what the session calls itself: "sway", "KDE", "GNOME", … (empty: unknown)
  TriggerMechanism trigger = TriggerMechanism::InputWatch;
  PasteMechanism paste = PasteMechanism::XTest;
  // Why a weaker mechanism was taken (no portal interface, the user declined, …); empty when
  // the session has everything it needs.
  std::string limitation;
  // What just happened that the user is told once with the notice: "hold-ended-by-reload" (sway
  // reloaded its configuration during a hold, which ended there); empty otherwise.
  std::string note;
  bool operator==(const DesktopSession&) const = default;
};

std::string_view trigger_mechanism_name(TriggerMechanism mechanism);  // "input-watch", "sway-ipc", …
std::string_view paste_mechanism_name(PasteMechanism mechanism);      // "xtest", "virtual-keyboard", …

// One key bound on the desktop; dropping it unbinds the key.
class DesktopKeyBinding {
 public:
  virtual ~DesktopKeyBinding() = default;
};

// What the desktop tells of a bound key. `Broken`: the key, still down, is no longer held on its
// own (another key went down meanwhile, which the program is not shown): a hold it began is not
// one, and its release will not be told. `Unheld`: the key was let go, or used with another key,
// before the desktop could tell it was held (sway: before its key repeat's delay): not a hold,
// and the desktop cannot tell a short press from a chord.
// `Possible`: the key may have gone down at the edge's time, which the desktop can tell only
// later (sway: a press in the stride of the last hold's repeats looks like one more repeat, and
// an event about the repeat's delay after a release is a press or that press's first repeat):
// no press yet, but what is said from then on may belong to one. What it was follows within the
// repeat's delay and its margin: `Pressed` (from that time, or from a later one: a new press
// there), or `Withdrawn` (no press). Only a handler that asks for them hears of these two.
enum class KeyEdge : std::uint8_t { Pressed, Released, Broken, Unheld, Possible, Withdrawn };

// One edge of a bound key, and when it happened on the steady clock (the epoch: not known, the
// receiver takes the time it got the edge; a back end that can tell a press only later, as sway
// does at its key repeat, hands the press's own time). A handler may take the edge alone or the
// edge and its time. Runs on the binder's own thread: keep it short, do not throw.
class DesktopKeyHandler {
 public:
  using Time = std::chrono::steady_clock::time_point;
  DesktopKeyHandler() = default;
  DesktopKeyHandler(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, DesktopKeyHandler> && std::is_invocable_v<std::decay_t<F>&, KeyEdge, Time>)
  DesktopKeyHandler(F f) : fn_(std::move(f)) {}
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, DesktopKeyHandler> && !std::is_invocable_v<std::decay_t<F>&, KeyEdge, Time> &&
             std::is_invocable_v<std::decay_t<F>&, KeyEdge>)
  DesktopKeyHandler(F f) : fn_([f = std::move(f)](KeyEdge edge, Time) mutable { f(edge); }) {}

  // The same handler, told of possible presses too (`Possible`, `Withdrawn`).
  static DesktopKeyHandler with_possible(DesktopKeyHandler handler) {
    handler.possible_ = true;
    return handler;
  }
  bool hears_possible() const { return possible_; }

  // (A possible press's edges reach only a handler that asked for them.)
  void operator()(KeyEdge edge, Time at = {}) const {
    if (!possible_ && (edge == KeyEdge::Possible || edge == KeyEdge::Withdrawn)) return;
    if (fn_) fn_(edge, at);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(KeyEdge, Time)> fn_;
  bool possible_ = false;
};

class DesktopKeys {
 public:
  virtual ~DesktopKeys() = default;
  virtual TriggerMechanism mechanism() const = 0;
  // Binds `combo` for the whole desktop. `id` names the binding for the desktop (stable across
  // runs: the portal keeps the user's choices under it), `description` is what a desktop shows
  // the user beside it. An error when the desktop refused or does not answer in time; the
  // key is then not bound (and `lost(id)` tells why). A key held to talk (a modifier key) that a
  // binding of the user's own holds is answered as bound with `lost` saying so (sway): the
  // desktop binds it by itself once the user frees the key.
  [[nodiscard]] virtual std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(
      std::string_view id, std::string_view description, const KeyCombo& combo, DesktopKeyHandler handler) = 0;
  // Why the desktop no longer holds some of the bindings (sway's configuration was reloaded
  // with the key bound by the user, sway's socket closed, …); empty while it holds them all.
  // `id` names the binding ("" for any).
  virtual std::string lost(std::string_view id = {}) const {
    (void)id;
    return {};
  }
  // Whether what `lost` tells is a binding of the user's own that holds the key (sway's
  // configuration, a `bindsym` at run time): the program leaves the key to it.
  virtual bool lost_to_user(std::string_view id = {}) const {
    (void)id;
    return false;
  }
  // What just happened to a binding that the user is to be told (see DesktopSession::note), for
  // a few seconds after it happened; empty otherwise.
  virtual std::string note() const { return {}; }
  // Runs `changed` (on the desktop's own thread) whenever `lost` or `note` may answer otherwise.
  virtual void watch_losses(std::function<void()> changed) { (void)changed; }
};

}  // namespace pelzan::platform
