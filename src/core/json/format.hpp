// Number and string texts shared by the JSON writers and the error messages.
#pragma once

#include <string>
#include <string_view>

namespace pelzan::json {

// The shortest decimal text that reads back to the same 32-bit float: 0.7f → "0.7",
// 1.0f → "1.0", 1e20f → "1e20", 1e-7f → "1e-7". Not finite → "null".
std::string format_f32(float v);
// The same for 64-bit floats.
std::string format_f64(double v);

// Appends s as a JSON string literal: quotes, backslashes and control characters escaped,
// everything else (including non-ASCII UTF-8) as it is.
void append_json_string(std::string& out, std::string_view s);
std::string quote_json(std::string_view s);

// A string in double quotes as log and error texts show it ("a\"b", "line\n").
std::string debug_quote(std::string_view s);

}  // namespace pelzan::json
