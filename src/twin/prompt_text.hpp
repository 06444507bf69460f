// Pieces of the twin's prompts: a tagged block ("\n\n<tag>\nvalue\n</tag>", the `when_empty`
// text standing in for an empty value) and a trimmed copy of a text.
#pragma once

#include <string>
#include <string_view>

#include "text/text.hpp"

namespace pelzan::twin {

inline std::string block(std::string_view tag, std::string_view value, std::string_view when_empty) {
  std::string out = "\n\n<";
  out.append(tag).append(">\n").append(value.empty() ? when_empty : value).append("\n</").append(tag).append(">");
  return out;
}

inline std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace pelzan::twin
