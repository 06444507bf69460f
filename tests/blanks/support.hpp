// Small builders for the blanks tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blanks/records.hpp"

namespace pelzan::blanks::testing {

inline json::Node value(const std::string& text) {
  auto n = json::parse_text(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : json::Node{};
}

inline std::vector<Segment> segments(const std::string& text) {
  auto r = json::from_text<std::vector<Segment>>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : std::vector<Segment>{};
}

inline Blank blank(const std::string& text) {
  auto r = json::from_text<Blank>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Blank{};
}

inline UiNode node(const std::string& text) {
  auto r = json::from_text<UiNode>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : UiNode{};
}

}  // namespace pelzan::blanks::testing
