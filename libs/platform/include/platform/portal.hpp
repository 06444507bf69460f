// The XDG desktop portal's roads for a Wayland desktop that does not let the program watch the
// keyboard or send keys itself (KDE Plasma, GNOME 48+): the trigger bound through
// org.freedesktop.portal.GlobalShortcuts (its Activated and Deactivated signals are the press
// and the release) and the paste chord sent through org.freedesktop.portal.RemoteDesktop's
// keyboard, which the user allows once (its restore token is kept by the program, so the
// desktop asks again only when the user revoked it).
//
// Both talk D-Bus to org.freedesktop.portal.Desktop over GDBus on a thread of their own, which
// runs the signal handlers. Every call has a deadline and every answer of the desktop a bound:
// `call_timeout` for each method call and for each request the desktop answers by itself,
// `answer_timeout` for a request that may wait for the user (BindShortcuts, Start): the
// desktop's consent dialog. The opening functions and `DesktopKeys::bind` block their caller
// for at most those times; call them off the framework's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_keys.hpp"
#include "platform/synthesizer.hpp"

namespace pelzan::platform {

struct PortalOptions {
  // The D-Bus address of the bus the portal is on; empty: the session bus.
  std::string bus_address;
  // Each method call, and each request the desktop answers without asking the user.
  std::chrono::milliseconds call_timeout{5000};
  // A request that may wait for the user's answer in the desktop's dialog.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(120)};
  // The RemoteDesktop restore token kept from the last run (nothing: none kept), and where a
  // new one goes. The token lets the desktop skip its dialog: a secret-like value, never logged.
  std::function<std::optional<std::string>()> load_token;
  std::function<void(const std::string& token)> save_token;
};

// The longest restore token taken from the desktop or from the store; a longer one is ignored.
inline constexpr std::size_t kPortalTokenLimit = 4096;

// GlobalShortcuts: an error when the portal or its interface is not there (GNOME before 48),
// or the session cannot be made. A binding's error tells a declined request apart.
std::expected<std::unique_ptr<DesktopKeys>, std::string> open_portal_shortcuts(const PortalOptions& options);

// RemoteDesktop's keyboard: a session with the keyboard, started (the user allowed it, or the
// desktop restored the allowance from the kept token). An error when the portal or its
// interface is not there, the desktop offers no keyboard, or the user declined.
std::expected<std::unique_ptr<SynthesizerFactory>, std::string> open_portal_keyboard(const PortalOptions& options);

// The trigger text of the XDG shortcuts specification for a key combination ("CTRL+SHIFT+a",
// "Control_R"); nothing for a key it has no name for.
std::optional<std::string> portal_trigger_text(const KeyCombo& combo);

}  // namespace pelzan::platform
