// Small text helpers of the delivery module: character counts and cuts by Unicode scalar
// value, ASCII lower-casing, blank tests; the shared helpers of src/text under the names the
// delivery code uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace pelzan::delivery {

using pelzan::text::count_chars;
using pelzan::text::is_blank;
using pelzan::text::last_chars;
using pelzan::text::trim;

// The first `n` characters of `text`.
inline std::string_view first_chars(std::string_view text, std::size_t n) { return pelzan::text::take_chars(text, n); }
inline std::string lower_ascii(std::string_view text) { return pelzan::text::ascii_lower(text); }

}  // namespace pelzan::delivery
