// Small text helpers of the delivery module: character counts and cuts by Unicode scalar
// value, ASCII lower-casing, blank tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelzan::delivery {

// Unicode scalar values in UTF-8 text (continuation bytes are not counted).
std::size_t count_chars(std::string_view text);
// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);
// The last `n` characters of `text`.
std::string_view last_chars(std::string_view text, std::size_t n);
std::string lower_ascii(std::string_view text);
// Empty or only Unicode white space.
bool is_blank(std::string_view text);
// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace pelzan::delivery
