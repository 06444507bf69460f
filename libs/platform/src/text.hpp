// UTF-8 and Latin-1 helpers shared by the back ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::platform::detail {

// Valid UTF-8 of `bytes`, each invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The code points of (sanitized) UTF-8 text.
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
// ISO 8859-1 bytes to UTF-8, and back (characters outside Latin-1 become "?").
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

}  // namespace pelzan::platform::detail
