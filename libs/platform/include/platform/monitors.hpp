// The monitors of the desktop and their work areas (the part not taken by panels and docks),
// for placing windows. On X11: XRandR monitors, and the window manager's _NET_WORKAREA of the
// current desktop cut to each monitor. The scale factor is 1 on this platform.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pelzan::platform {

struct ScreenRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && px < x + static_cast<std::int64_t>(width) && py < y + static_cast<std::int64_t>(height);
  }
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct MonitorInfo {
  std::string name;       // "DP-1", "screen" …
  ScreenRect bounds;      // physical pixels of the virtual screen
  ScreenRect work_area;   // within bounds
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

class Monitors {
 public:
  virtual ~Monitors() = default;
  // The primary monitor first, then the others from left to right.
  virtual std::expected<std::vector<MonitorInfo>, std::string> monitors() = 0;
};

}  // namespace pelzan::platform
