// Text helpers of the preferences: Unicode trimming, ASCII lower-casing and cutting a text to
// a number of Unicode characters (scalar values, not bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelzan::settings::text {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);

// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// trim() then ascii_lower().
std::string trim_lower(std::string_view s);

// The first `max_chars` characters of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, std::size_t max_chars);

}  // namespace pelzan::settings::text
