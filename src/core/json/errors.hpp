// The reader's error texts: "missing field `x`", "duplicate field `x`", "invalid type: {found},
// expected {wanted}", "invalid value: …", "invalid length N, expected …", "unknown variant
// `w`, expected one of `a`, `b`".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json/node.hpp"

namespace pelzan::json::err {

ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(std::string_view found_description, std::string_view expected, Pos pos);
ReadError invalid_length(std::size_t len, std::string_view expected, Pos pos);
ReadError missing_field(std::string_view key, Pos pos);
ReadError duplicate_field(std::string_view key, Pos pos);
ReadError unknown_variant(std::string_view word, std::span<const std::string_view> accepted, Pos pos);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> accepted, Pos pos);
ReadError custom(std::string message, Pos pos = {});

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace pelzan::json::err
