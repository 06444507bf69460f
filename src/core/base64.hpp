// Strict Base64 decoding (RFC 4648, standard alphabet "A-Z a-z 0-9 + /"): "=" padding exactly
// where the length needs it, no white space or line breaks anywhere, and the unused low bits
// of the last symbol zero, so that every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::core {

// The decoded bytes, or one of "Invalid symbol {byte}, offset {index}.", "Invalid input
// length: {length}", "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The canonical padded form.
std::string base64_encode(std::string_view bytes);

}  // namespace pelzan::core
