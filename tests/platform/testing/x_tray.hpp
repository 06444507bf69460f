// An XEmbed system tray on a test desktop (tint2 showing nothing but its tray, which speaks only
// the XEmbed protocol), and what a user does with the icons in it: finds them, clicks them and
// types into the menu one opens. Each call talks to the X server on a connection of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/x_session.hpp"

namespace pelzan::platform::testing {

class XEmbedTray {
 public:
  // Starts the tray along the bottom of the screen and waits until it owns the screen's tray
  // selection (tint2 starts its tray only once a window manager runs).
  static std::expected<std::unique_ptr<XEmbedTray>, std::string> start(const XSession& session);
  ~XEmbedTray();
  // Ends the tray; the icons in it go back to the root window.
  void stop();

 private:
  XEmbedTray() = default;
  std::unique_ptr<Child> child_;
};

// Whether a window owns the tray selection (_NET_SYSTEM_TRAY_S<screen>).
bool xembed_tray_present(const std::string& display);
// Windows that carry the XEmbed info and sit inside another window than the root: icons a tray
// has taken in.
std::vector<std::uint64_t> embedded_icons(const std::string& display);
// The middle of a mapped window on the root window; nothing while it is not viewable.
std::optional<std::pair<int, int>> window_centre(const std::string& display, std::uint64_t window);
// A press and release of a pointer button at a point of the root window, through XTest.
bool click_at(const std::string& display, std::pair<int, int> at, unsigned button);
// A press and release of a key, through XTest.
bool tap_key(const std::string& display, std::uint32_t keysym);

}  // namespace pelzan::platform::testing
