#include "config/desktop.hpp"

#include <cstdlib>

namespace pelzan::config {

bool desktop_reads_autostart_entries(std::string_view desktop) { return desktop != "sway"; }

bool default_auto_start() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string_view list = desktops ? desktops : "";
  return desktop_reads_autostart_entries(list.substr(0, list.find(':')));
}

}  // namespace pelzan::config
