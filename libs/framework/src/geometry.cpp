#include "framework/geometry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace pelzan::framework {

namespace {

template <class T>
T clamp_round(double v) {
  if (!std::isfinite(v)) return T{0};
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

PhysicalSize to_physical(const Size& size, double scale) {
  if (auto* p = std::get_if<PhysicalSize>(&size)) return *p;
  const auto& l = std::get<LogicalSize>(size);
  return {clamp_round<std::uint32_t>(l.width * scale), clamp_round<std::uint32_t>(l.height * scale)};
}

PhysicalPosition to_physical(const Position& position, double scale) {
  if (auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
  const auto& l = std::get<LogicalPosition>(position);
  return {clamp_round<std::int32_t>(l.x * scale), clamp_round<std::int32_t>(l.y * scale)};
}

std::string describe(const Size& size) {
  if (auto* p = std::get_if<PhysicalSize>(&size)) return fmt::format("Physical({}x{})", p->width, p->height);
  const auto& l = std::get<LogicalSize>(size);
  return fmt::format("Logical({}x{})", l.width, l.height);
}

std::string describe(const Position& position) {
  if (auto* p = std::get_if<PhysicalPosition>(&position)) return fmt::format("Physical({},{})", p->x, p->y);
  const auto& l = std::get<LogicalPosition>(position);
  return fmt::format("Logical({},{})", l.x, l.y);
}

bool Rect::contains(std::int32_t x, std::int32_t y) const {
  const auto px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  return px >= position.x && px < static_cast<std::int64_t>(position.x) + size.width && py >= position.y &&
         py < static_cast<std::int64_t>(position.y) + size.height;
}

}  // namespace pelzan::framework
