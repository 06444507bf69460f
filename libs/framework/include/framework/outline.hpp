// The outline of what a window's page draws, as the page reports it: rounded rectangles in the
// window's own logical pixels. A window that cannot be see-through (no compositing manager on
// the screen) is cut to this outline, so only the drawn surface shows and what lies beneath the
// rest of the window stays visible.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::framework {

struct OutlinePiece {
  double x = 0, y = 0, width = 0, height = 0;
  double radius = 0;  // of every corner; limited to half the shorter side
  bool operator==(const OutlinePiece&) const = default;
};

// A rectangle of whole pixels: [x, x + width) × [y, y + height).
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// At most this many pieces in one outline; a page that reports more is refused.
inline constexpr std::size_t kMaxOutlinePieces = 64;
// Coordinates beyond this many pixels from the window's origin are refused.
inline constexpr double kMaxOutlineExtent = 32768;

// Reads an outline: a JSON array of {x, y, width, height, radius} objects (radius optional).
// Pieces of no area are dropped; anything else malformed refuses the whole outline.
std::expected<std::vector<OutlinePiece>, std::string> parse_outline(std::string_view json_text);

// The pixels of one piece as horizontal bands: a pixel is in when at least half of it lies inside
// the rounded rectangle (its centre is inside). Straight runs of rows are merged into one band.
std::vector<PixelRect> outline_rectangles(const OutlinePiece& piece);
// The bands of every piece, in order (they may overlap).
std::vector<PixelRect> outline_rectangles(const std::vector<OutlinePiece>& pieces);

}  // namespace pelzan::framework
