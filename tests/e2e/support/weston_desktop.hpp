// A Wayland desktop that offers none of the wlroots protocols (no virtual keyboard, data-control
// or foreign-toplevel) and no sway IPC, as GNOME's and KDE Plasma's compositors: weston with
// Xwayland, started once per test program. It runs on its X11 back end inside a private Xvfb,
// which gives it the seat a user's keyboard would (its headless back end has none: no window
// gets the focus, and a clipboard owner of Xwayland makes weston drop Xwayland). Keys sent to
// the Xvfb through XTest are a keyboard on the compositor's seat. weston runs as root; like the
// sway desktop it needs the test program in a private mount and network namespace
// (enter_private_desktop_namespace, first thing in main), where its Xwayland takes the first
// free display of a private /tmp.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/sandbox.hpp"

namespace pelzan::platform::testing {
class XSession;
}

namespace pelzan::e2e {

// Why a weston desktop cannot run here (no weston or Xwayland, no private namespace), or nothing.
std::optional<std::string> weston_unavailable();

class WestonDesktop {
 public:
  static std::expected<std::unique_ptr<WestonDesktop>, std::string> start();
  ~WestonDesktop();

  const fs::path& runtime_dir() const { return runtime_; }
  // The compositor's socket by its path, for clients whose runtime folder is another.
  fs::path wayland_socket() const { return runtime_ / "wayland-1"; }
  // The display of weston's Xwayland, where the program's windows go.
  const std::string& x_display() const { return x_display_; }
  // The display weston's own window is on: XTest there is a keyboard on the seat.
  const std::string& seat_display() const;
  // What a client of this desktop needs: XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY, PATH, HOME.
  std::vector<std::string> client_env() const;
  // The end of weston's log (with its Xwayland's), for failure messages.
  std::string log_tail() const;
  // Starts a client of the desktop with its environment (plus `extra_env`), output to `log`.
  std::expected<std::unique_ptr<Process>, std::string> launch(const std::vector<std::string>& argv, const fs::path& log,
                                                              const std::vector<std::string>& extra_env = {}) const;

 private:
  WestonDesktop() = default;
  fs::path runtime_;
  std::string x_display_;
  std::unique_ptr<platform::testing::XSession> outer_;
  std::unique_ptr<Process> weston_;
};

}  // namespace pelzan::e2e
