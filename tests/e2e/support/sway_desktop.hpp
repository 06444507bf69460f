// A Wayland desktop for tests: a headless sway with Xwayland, started once per test program.
//
// sway refuses to run as root, so it runs as an unprivileged account of its own ("pelzan-sway",
// made with useradd when missing) with a 0700 runtime folder from mkdtemp, and lets root's X11
// clients into its Xwayland (xhost +si:localuser:root). wlroots gives Xwayland the first free
// display of :0–:32 and has no setting for it, so the test program first moves into a private
// mount and network namespace with a /tmp of its own (enter_private_desktop_namespace, first
// thing in main): its Xwayland's :0 is seen by no one else, and nothing of the machine's /tmp
// is seen by it. Loopback is brought up in the new network namespace.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/sandbox.hpp"

namespace pelzan::e2e {

// Moves this (still single-threaded) process into a private mount and network namespace with
// a private /tmp. Answers why it could not (not root, no namespaces), for the tests to skip.
std::optional<std::string> enter_private_desktop_namespace();
// Why the process is not in such a namespace (it was not asked to, or could not), or nothing.
std::optional<std::string> private_desktop_namespace_problem();

// Why a sway desktop cannot run here (no sway or Xwayland, not root, no private namespace),
// or nothing.
std::optional<std::string> sway_unavailable();

class SwayDesktop {
 public:
  static std::expected<std::unique_ptr<SwayDesktop>, std::string> start();
  ~SwayDesktop();

  const fs::path& runtime_dir() const { return runtime_; }
  const std::string& wayland_display() const { return wayland_; }  // "wayland-1"
  const std::string& sway_socket() const { return swaysock_; }
  const std::string& x_display() const { return x_display_; }        // ":0"
  // What a client of this desktop needs: XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK, DISPLAY,
  // XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, PATH, HOME, and PELZAN_SWAY_PEER_UID (the account
  // sway runs as, which the program then trusts at its socket).
  std::vector<std::string> client_env() const;
  // Sets the same in this process's environment.
  void enter() const;
  // The program's environment on this desktop: the sandbox's (with `sound_env`), the
  // compositor's sockets by their paths (the program's runtime folder is the sandbox's), the
  // session's kind and desktop, and the account sway runs as, which the program then trusts.
  std::vector<std::string> program_env(const Sandbox& sandbox, const std::vector<std::string>& sound_env) const;

  // Runs `swaymsg ARGS…` and answers its output.
  std::expected<std::string, std::string> swaymsg(const std::vector<std::string>& args) const;
  // Writes sway's configuration anew (its own lines, then `extra`) and has sway reload it, as a
  // user does after editing theirs.
  std::expected<void, std::string> reload_with(const std::string& extra) const;
  // The app id (Wayland) or class (Xwayland) of the focused window, from sway's tree.
  std::optional<std::string> focused_app() const;
  // Where the floating window of X11 class `x11_class` stands (its top-left corner), if sway
  // shows one.
  std::optional<std::pair<int, int>> floating_position(const std::string& x11_class) const;
  // Waits until the focused window's app id or class is `app`.
  bool wait_focused(const std::string& app, std::chrono::milliseconds limit) const;

  // Starts a client of the desktop with its environment (plus `extra_env`), output to `log`.
  std::expected<std::unique_ptr<Process>, std::string> launch(const std::vector<std::string>& argv,
                                                              const fs::path& log,
                                                              const std::vector<std::string>& extra_env = {}) const;

 private:
  SwayDesktop() = default;
  fs::path runtime_;
  std::string wayland_, swaysock_, x_display_;
  unsigned uid_ = 0;  // the account sway runs as
  std::unique_ptr<Process> sway_;
};

// What sway's own subscribers hear of the bindings that ran on `desktop` from its making on
// (`swaymsg -t subscribe`): whose command ran.
class SwayBindingLog {
 public:
  explicit SwayBindingLog(const SwayDesktop& desktop);
  ~SwayBindingLog();
  // How many times a binding whose command is `command` ran.
  int count(const std::string& command) const;
  bool saw(const std::string& command) const { return count(command) > 0; }
  // Whether a binding whose command begins with `prefix` ran.
  bool saw_prefix(const std::string& prefix) const;

 private:
  fs::path file_;
  std::unique_ptr<Process> process_;
};

}  // namespace pelzan::e2e
