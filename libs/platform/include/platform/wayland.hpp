// The Wayland back end (target pelzan_platform_wayland): a Wayland session whose windows,
// this program's included, are X11 ones through Xwayland. The X11 back end on Xwayland's
// display serves the monitors, the X11 windows and the X11 input watch; beside it, on the
// compositors of the wlroots family (sway, Hyprland, river, labwc, Wayfire):
//   - the clipboard and the primary selection through the data-control protocol (Xwayland
//     bridges them to the X11 windows both ways);
//   - keys through a virtual keyboard on the compositor's seat (zwp_virtual_keyboard_v1) with
//     the standard keymap, for Wayland and X11 windows alike;
//   - the focused Wayland window (app id and title) through the foreign-toplevel protocol, so
//     that a Wayland terminal gets its own paste chord;
//   - the trigger through the compositor: on sway, bindings registered on its IPC socket.
// Where the compositor offers none of these, the desktop portal's factories are tried (when
// given), and then the X11 way through Xwayland, which reaches X11 windows only; session() says
// which mechanism is in use and what the session lacks.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace pelzan::platform {

struct WaylandOptions {
  std::string wayland_display;  // empty: $WAYLAND_DISPLAY
  std::string x11_display;      // empty: $DISPLAY (Xwayland)
  std::string sway_socket;      // empty: $SWAYSOCK
  // The private folder of the user's for the record of the program's sway bindings; nothing:
  // $XDG_RUNTIME_DIR (no record without it).
  std::optional<std::string> sway_record_dir;
  // The account whose sway the program talks to: the user's own when empty (and
  // $PELZAN_SWAY_PEER_UID unset), as it is on a desktop; tests running as root name the
  // account their sway runs as. A socket held by any other account is not used.
  std::optional<std::uint32_t> sway_peer_uid;
  std::string desktop;          // empty: $XDG_CURRENT_DESKTOP
  std::string keyboard_layout;  // empty: $XKB_DEFAULT_LAYOUT, else "us"
  // The desktop portal's ways (platform/portal.hpp: open_portal_shortcuts, open_portal_keyboard),
  // tried where the compositor offers no way of its own; empty: not tried.
  std::function<std::expected<std::unique_ptr<DesktopKeys>, std::string>()> portal_shortcuts;
  std::function<std::expected<std::unique_ptr<SynthesizerFactory>, std::string>()> portal_keyboard;
  // How long the opening waits for the portal's keyboard, which may wait for the user's answer
  // in the desktop's dialog. Past it the program goes on as a desktop without keys (the text is
  // copied for Wayland windows) and takes the keyboard once the desktop allowed it.
  std::chrono::milliseconds portal_keyboard_wait{5000};
};

// Whether this process runs in a Wayland session ($WAYLAND_DISPLAY set, or
// $XDG_SESSION_TYPE "wayland").
bool is_wayland_session();

// Opens the X11 back end on Xwayland (an error when that fails) and what the compositor offers
// beside it; a compositor that cannot be reached leaves the X11 ways, told in session().
std::expected<std::unique_ptr<Platform>, std::string> open_wayland_platform(WaylandOptions options = {});

}  // namespace pelzan::platform
