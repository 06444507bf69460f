// What the desktop session offers, for the program: the desktop portal's options (the bounds of
// its calls and of the user's answer, and the RemoteDesktop restore token kept in a store file
// of its own), and the notice that tells the user, once per run, what works on a Wayland session
// and what does not.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_keys.hpp"
#include "platform/portal.hpp"

namespace pelzan::framework {
class App;
}
namespace pelzan::platform {
class Platform;
}
namespace pelzan::state {
struct AppState;
}

namespace pelzan::app {

// The store file of the portal's restore token: "desktop-portal.json" in the user data folder,
// {"remoteDesktopRestoreToken": "…"} (0600, through the shared rule for store files).
std::expected<std::filesystem::path, std::string> desktop_portal_store_path();
std::optional<std::string> load_portal_restore_token();
std::expected<void, std::string> store_portal_restore_token(const std::string& token);

// The portal's options of the program: the session bus, 5 s for each call, 2 minutes for the
// user's answer in the desktop's dialog, the restore token through the store above.
platform::PortalOptions program_portal_options();

// The record the main window's page hears as "desktop-session" on a Wayland session:
// {kind, desktop, trigger, paste, limitation, notice} with the mechanism names of the log line;
// `notice` is true the first time in a run (the page then shows the notice), false for a page
// that loads again (it still needs the facts for the first run's shortcut step). Nothing on an
// X11 session. On a desktop that reads no autostart entries (sway) it also holds
// "autostartLine", the line of the desktop's configuration that starts the program instead.
std::optional<std::string> desktop_session_json(const platform::DesktopSession& session, bool notice);

// Sway reads no autostart folder ("Open at login" writes an entry there): its own configuration
// starts programs with the session. The line that starts the executable at `exe` there
// ("exec '/path/pelzan' --autostart", the path quoted for the shell that runs it).
std::string sway_exec_line(std::string_view exe);
// The line of the desktop's own configuration that starts this program with the session, where
// `desktop` (the first name of XDG_CURRENT_DESKTOP) reads no autostart entries; nothing where it
// reads them, or when the program's path cannot be read.
std::optional<std::string> login_start_line(std::string_view desktop);

// Sends "desktop-session" to the main window's page each time it starts listening, and logs once
// what it tells. Nothing is sent on an X11 session or without a desktop platform.
void install_desktop_session_notice(const framework::App& app, state::AppState& state,
                                    std::shared_ptr<platform::Platform> platform);

// A press of the dictation key the desktop could not tell from a chord (sway: let go, or used
// with another key, before its key repeat's delay): the main window's page hears
// "desktop-session" again as a notice, with the note "hold-unheld" (what happened and what to
// do). Nothing on an X11 session.
void tell_unheld_hold(const framework::App& app, const std::shared_ptr<platform::Platform>& platform);

// For tests: the store file's unreadable paths forgotten.
void reset_desktop_portal_store_for_tests();

}  // namespace pelzan::app
