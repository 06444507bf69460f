#include "core/json/errors.hpp"

namespace pelzan::json::err {

ReadError invalid_type(const Node& found, std::string_view expected) {
  return {"invalid type: " + describe_found(found) + ", expected " + std::string(expected), found.end};
}

ReadError invalid_value(std::string_view found_description, std::string_view expected, Pos pos) {
  return {"invalid value: " + std::string(found_description) + ", expected " + std::string(expected), pos};
}

ReadError invalid_length(std::size_t len, std::string_view expected, Pos pos) {
  return {"invalid length " + std::to_string(len) + ", expected " + std::string(expected), pos};
}

ReadError missing_field(std::string_view key, Pos pos) { return {"missing field `" + std::string(key) + "`", pos}; }

ReadError duplicate_field(std::string_view key, Pos pos) {
  return {"duplicate field `" + std::string(key) + "`", pos};
}

std::string one_of(std::span<const std::string_view> names) {
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.empty()) return "";
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

ReadError unknown_variant(std::string_view word, std::span<const std::string_view> accepted, Pos pos) {
  if (accepted.empty()) return {"unknown variant `" + std::string(word) + "`, there are no variants", pos};
  return {"unknown variant `" + std::string(word) + "`, expected " + one_of(accepted), pos};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> accepted, Pos pos) {
  if (accepted.empty()) return {"unknown field `" + std::string(key) + "`, there are no fields", pos};
  return {"unknown field `" + std::string(key) + "`, expected " + one_of(accepted), pos};
}

ReadError custom(std::string message, Pos pos) { return {std::move(message), pos}; }

}  // namespace pelzan::json::err
