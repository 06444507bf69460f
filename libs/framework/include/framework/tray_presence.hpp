// Whether the desktop shows a tray icon. A tray icon is shown only where a tray of the desktop
// takes it (a status-notifier host, an XEmbed system tray); elsewhere it keeps its model and
// shows nothing, and an application that hides its windows behind the icon needs to know.
//
// A tray back end that can tell implements TrayPresence beside TrayBackend; the icon of one that
// does not counts as shown.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelzan::framework {

class App;

class TrayPresence {
 public:
  virtual ~TrayPresence() = default;
  // Visible and taken in by a tray of the desktop (or a tray is there that takes it at once).
  // Called on the loop thread.
  virtual std::expected<bool, std::string> is_shown() = 0;
};

// Whether the desktop shows the tray icon `tray_id` now; an error when there is no such icon.
std::expected<bool, std::string> tray_icon_shown(const App& app, std::string_view tray_id);

}  // namespace pelzan::framework
