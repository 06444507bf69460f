// A page's outline (rounded rectangles) read from its JSON and turned into the pixel bands a
// window is cut to.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "framework/outline.hpp"

namespace pelzan::framework {
namespace {

std::set<std::pair<int, int>> pixels(const std::vector<PixelRect>& bands) {
  std::set<std::pair<int, int>> out;
  for (const auto& b : bands)
    for (int y = b.y; y < b.y + b.height; ++y)
      for (int x = b.x; x < b.x + b.width; ++x) out.insert({x, y});
  return out;
}

// The pixels whose centre lies inside the rounded rectangle, tested one by one.
std::set<std::pair<int, int>> pixels_by_centre(const OutlinePiece& p) {
  std::set<std::pair<int, int>> out;
  const double r = std::min(p.radius, std::min(p.width, p.height) / 2);
  for (int y = static_cast<int>(std::floor(p.y)) - 1; y <= static_cast<int>(std::ceil(p.y + p.height)) + 1; ++y) {
    for (int x = static_cast<int>(std::floor(p.x)) - 1; x <= static_cast<int>(std::ceil(p.x + p.width)) + 1; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      if (cx < p.x || cx >= p.x + p.width || cy < p.y || cy >= p.y + p.height) continue;
      const double nx = std::clamp(cx, p.x + r, p.x + p.width - r), ny = std::clamp(cy, p.y + r, p.y + p.height - r);
      if ((cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= r * r) out.insert({x, y});
    }
  }
  return out;
}

TEST(Outline, BandsCoverExactlyThePixelsWhoseCentreIsInside) {
  const OutlinePiece cases[] = {
      {0, 0, 100, 30, 15},          // the capsule: a full pill
      {12.4, 18.6, 87.3, 30.2, 15},  // fractional edges
      {5, 5, 584, 200, 12},         // a card
      {0, 0, 30, 30, 15},           // the dot
      {3, 4, 40, 20, 0},            // square corners
      {0, 0, 50, 10, 40},           // a radius larger than the sides allow
  };
  for (const auto& piece : cases) {
    const auto bands = outline_rectangles(piece);
    EXPECT_EQ(pixels(bands), pixels_by_centre(piece)) << piece.x << "," << piece.y << " " << piece.width << "x"
                                                      << piece.height << " r" << piece.radius;
  }
}

TEST(Outline, RoundCornersLeaveTheBoxCornersOutAndMergeStraightRows) {
  const auto bands = outline_rectangles(OutlinePiece{10, 20, 100, 30, 15});
  const auto in = pixels(bands);
  EXPECT_FALSE(in.contains({10, 20}));    // top-left box corner
  EXPECT_FALSE(in.contains({109, 49}));   // bottom-right box corner
  EXPECT_TRUE(in.contains({60, 20}));     // top edge, middle
  EXPECT_TRUE(in.contains({10, 35}));     // left edge, middle
  // A full pill has straight sides only at its middle row: every row is a band but the
  // rows of equal span are one band, so the count stays below the height.
  EXPECT_LT(bands.size(), 30u);
  // A rectangle with square corners is one band.
  EXPECT_EQ(outline_rectangles(OutlinePiece{3, 4, 40, 20, 0}), (std::vector<PixelRect>{{3, 4, 40, 20}}));
  // Nothing of a piece without area.
  EXPECT_TRUE(outline_rectangles(OutlinePiece{3, 4, 0, 20, 0}).empty());
}

TEST(Outline, ReadsPiecesAndRefusesWhatIsNotAnOutline) {
  auto ok = parse_outline(R"([{"x":1,"y":2,"width":30,"height":40,"radius":5},{"x":0,"y":0,"width":10,"height":10},
                              {"x":0,"y":0,"width":0,"height":10}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<OutlinePiece>{{1, 2, 30, 40, 5}, {0, 0, 10, 10, 0}}));
  auto empty = parse_outline("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::string many = "[";
  for (std::size_t i = 0; i <= kMaxOutlinePieces; ++i) many += std::string(i ? "," : "") + R"({"x":0,"y":0,"width":1,"height":1})";
  many += "]";
  const std::pair<std::string, std::string> bad[] = {
      {"{}", "not a JSON array"},
      {"[1]", "piece 0 is not an object"},
      {R"([{"x":1,"y":2,"width":3}])", "missing field `height`"},
      {R"([{"x":"1","y":2,"width":3,"height":4}])", "`x` is not a number"},
      {R"([{"x":1e9,"y":2,"width":3,"height":4}])", "`x` is out of range"},
      {"[{\"x\":1", "not a JSON array"},
      {many, "at most 64"},
      {std::string(20000, ' ') + "[]", "longer than"},
  };
  for (const auto& [text, why] : bad) {
    auto r = parse_outline(text);
    ASSERT_FALSE(r) << text.substr(0, 60);
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace pelzan::framework
