#include "core/json/codec.hpp"

namespace pelzan::json {

Result<std::size_t> read_unit_variant(const Node& n, std::span<const std::string_view> accepted, std::string_view expected,
                                      UnknownKeyAt key_at) {
  auto pick = [&](std::string_view word, Pos pos) -> Result<std::size_t> {
    for (std::size_t i = 0; i < accepted.size(); ++i)
      if (accepted[i] == word) return i;
    return std::unexpected(err::unknown_variant(word, accepted, pos));
  };
  if (n.is_string()) return pick(n.text, n.end);
  if (!n.is_object()) return std::unexpected(err::invalid_type(n, expected));
  if (n.members.size() != 1) return std::unexpected(err::invalid_value("map", "map with a single key", n.end));
  const auto& [key, value] = n.members.front();
  auto index = pick(key, key_at == UnknownKeyAt::Value ? n.end : value.end);
  if (!index) return index;
  if (!value.is_null()) return std::unexpected(err::invalid_type(value, "unit variant"));
  return index;
}

}  // namespace pelzan::json
