// The nesting limit of what a page sends. nlohmann's parser reads any depth, but copying,
// converting and writing a parsed value recurse once per level: a message nested deeper than
// this is refused before it is parsed, so no page can exhaust the loop thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelzan::framework::detail {

inline constexpr std::size_t kMaxPayloadDepth = 128;

// Whether the arrays and objects of JSON `text` nest at most `limit` levels deep (brackets
// inside strings do not count). Says nothing about the rest of the syntax.
inline bool json_depth_within(std::string_view text, std::size_t limit = kMaxPayloadDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace pelzan::framework::detail
