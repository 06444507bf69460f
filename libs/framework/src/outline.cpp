#include "framework/outline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <tuple>

namespace pelzan::framework {

namespace {

// Far more than 64 pieces of five numbers each take; a longer text is not an outline.
constexpr std::size_t kMaxOutlineText = 16 * 1024;

std::expected<double, std::string> number(const nlohmann::json& piece, const char* key, std::size_t index,
                                          bool required) {
  const auto it = piece.find(key);
  if (it == piece.end() || it->is_null()) {
    if (required) return std::unexpected(fmt::format("outline piece {}: missing field `{}`", index, key));
    return 0.0;
  }
  if (!it->is_number()) return std::unexpected(fmt::format("outline piece {}: `{}` is not a number", index, key));
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::abs(v) > kMaxOutlineExtent)
    return std::unexpected(fmt::format("outline piece {}: `{}` is out of range", index, key));
  return v;
}

}  // namespace

std::expected<std::vector<OutlinePiece>, std::string> parse_outline(std::string_view json_text) {
  if (json_text.size() > kMaxOutlineText)
    return std::unexpected(fmt::format("outline longer than {} bytes", kMaxOutlineText));
  const auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::unexpected(std::string("outline is not a JSON array"));
  if (value.size() > kMaxOutlinePieces)
    return std::unexpected(fmt::format("outline of {} pieces, at most {}", value.size(), kMaxOutlinePieces));
  std::vector<OutlinePiece> pieces;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& item = value[i];
    if (!item.is_object()) return std::unexpected(fmt::format("outline piece {} is not an object", i));
    OutlinePiece p;
    for (auto [key, out, required] : {std::tuple{"x", &p.x, true}, std::tuple{"y", &p.y, true},
                                      std::tuple{"width", &p.width, true}, std::tuple{"height", &p.height, true},
                                      std::tuple{"radius", &p.radius, false}}) {
      auto v = number(item, key, i, required);
      if (!v) return std::unexpected(v.error());
      *out = *v;
    }
    if (p.width > 0 && p.height > 0) pieces.push_back(p);
  }
  return pieces;
}

std::vector<PixelRect> outline_rectangles(const OutlinePiece& piece) {
  std::vector<PixelRect> bands;
  if (!(piece.width > 0) || !(piece.height > 0)) return bands;
  const double r = std::clamp(piece.radius, 0.0, std::min(piece.width, piece.height) / 2);
  const double top = piece.y, bottom = piece.y + piece.height;
  const double left = piece.x, right = piece.x + piece.width;
  // Pixel p is in when its centre p + 0.5 lies in [start, end): p in [ceil(start - 0.5), ceil(end - 0.5)).
  const auto first_in = [](double start) { return static_cast<int>(std::ceil(start - 0.5)); };
  const int row_end = first_in(bottom);
  for (int row = first_in(top); row < row_end; ++row) {
    const double cy = row + 0.5;
    double dy = 0;
    if (cy < top + r) dy = top + r - cy;
    else if (cy > bottom - r) dy = cy - (bottom - r);
    const double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0.0;
    const int x0 = first_in(left + inset), x1 = first_in(right - inset);
    if (x1 <= x0) continue;
    if (!bands.empty()) {
      PixelRect& last = bands.back();
      if (last.x == x0 && last.width == x1 - x0 && last.y + last.height == row) {
        ++last.height;
        continue;
      }
    }
    bands.push_back(PixelRect{x0, row, x1 - x0, 1});
  }
  return bands;
}

std::vector<PixelRect> outline_rectangles(const std::vector<OutlinePiece>& pieces) {
  std::vector<PixelRect> all;
  for (const auto& p : pieces) {
    auto bands = outline_rectangles(p);
    all.insert(all.end(), bands.begin(), bands.end());
  }
  return all;
}

}  // namespace pelzan::framework
