// Starting with the desktop session: the entry "pelzan.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). It runs the program with
// "--autostart". Enabled means the entry exists and can be read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelzan::app {

std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The entry's whole text for the executable at `exe`, its path quoted and escaped for the
// Exec key.
std::string autostart_desktop_entry(std::string_view exe);

std::expected<void, std::string> enable_autostart();
// Removes the entry; an entry that does not exist is no failure.
std::expected<void, std::string> disable_autostart();
bool is_autostart_enabled();

// Brings the entry in line with the configuration switch at start-up; failures are ignored.
void sync_autostart(bool auto_start);

}  // namespace pelzan::app
