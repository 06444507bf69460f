// Text from outside as valid UTF-8: unchanged when it is, each invalid or cut sequence as
// U+FFFD otherwise.
#pragma once

#include <string>
#include <string_view>

#include "text/text.hpp"

namespace pelzan::text {

inline std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return from_u32(to_u32(s));
}

}  // namespace pelzan::text
