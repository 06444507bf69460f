// Parsing JSON that comes from outside (peers, servers, model answers, pages) with nlohmann.
// Its parser reads any depth, but copying, comparing, converting and writing a parsed value
// recurse once per level: a text nested deeper than the limit is refused before it is parsed,
// so no sender can exhaust a thread's stack. The project's own parser (`parse_text`) keeps the
// same limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelzan::json {

inline constexpr std::size_t kMaxNesting = 128;

// The byte offset of the first bracket that opens a level deeper than `limit`, or nullopt when
// the arrays and objects of `text` nest at most `limit` levels (brackets inside strings do not
// count). Says nothing about the rest of the syntax.
inline std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit = kMaxNesting) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

inline bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting) { return !too_deep_at(text, limit); }

// `J::parse(text)`: throws J's parse_error for bad syntax and for a text nested too deep, and
// J's out_of_range for a number beyond a double's range ("1e400"): callers catch J::exception.
template <class J = nlohmann::json>
J parse_outside(std::string_view text) {
  if (auto at = too_deep_at(text))
    throw J::parse_error::create(101, *at + 1, "nested deeper than " + std::to_string(kMaxNesting) + " levels", nullptr);
  return J::parse(text);
}

// `J::parse(text, nullptr, false)`: a discarded value for bad syntax and for a text nested too deep.
template <class J = nlohmann::json>
J parse_outside_or_discarded(std::string_view text) {
  if (!nesting_within(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace pelzan::json
