// The desktop the program runs on, as far as the configuration's defaults depend on it: whether
// it reads the XDG autostart folder, which "Open at login" writes to.
#pragma once

#include <string_view>

namespace pelzan::config {

// Whether the desktop `desktop` (the first name of XDG_CURRENT_DESKTOP) reads the autostart
// folder: sway does not, its own configuration starts programs with the session.
bool desktop_reads_autostart_entries(std::string_view desktop);

// `autoStart` of the built-in configuration: on where the desktop of this session (its
// XDG_CURRENT_DESKTOP) reads the autostart folder, off where an entry there would start nothing.
bool default_auto_start();

}  // namespace pelzan::config
