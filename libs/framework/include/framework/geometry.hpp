// Window geometry: physical and logical sizes and positions, colours and monitors.
//
// Physical pixels are device pixels in the desktop's virtual-screen coordinates (the primary
// monitor's top-left corner is 0, 0; y grows downwards). A logical pixel is a physical pixel
// divided by the scale factor of the monitor the window stands on.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pelzan::framework {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A size or position given in either unit; the window converts with its scale factor.
using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

// Converts with `scale` (rounded to the nearest pixel, limited to the target type's range).
PhysicalSize to_physical(const Size& size, double scale);
PhysicalPosition to_physical(const Position& position, double scale);

// "Logical(480x76)", "Physical(600x95)", "Physical(10,20)": used in operation logs.
std::string describe(const Size& size);
std::string describe(const Position& position);

struct Rect {
  PhysicalPosition position;
  PhysicalSize size;
  bool contains(std::int32_t x, std::int32_t y) const;
  bool operator==(const Rect&) const = default;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
  static constexpr Color transparent() { return Color{0, 0, 0, 0}; }
};

struct Monitor {
  std::string name;
  Rect area;        // the whole monitor
  Rect work_area;   // less task bars and docks
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

}  // namespace pelzan::framework
