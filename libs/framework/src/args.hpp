// Reading the arguments of the framework's own commands and of the built-in plugins:
// "invalid args `{key}` for command `{command}`: {detail}" on every failure.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"

namespace pelzan::framework::detail {

class Args {
 public:
  Args(const Invocation& invocation, std::string_view command) : inv_(invocation), command_(command) {}

  std::string fail(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
  }

  // The member, nothing when missing or null; an error for a bytes payload.
  std::expected<const nlohmann::ordered_json*, std::string> member(std::string_view key) const {
    if (inv_.payload.is_bytes())
      return std::unexpected(fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                   command_, key)));
    const auto& j = inv_.payload.json();
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::expected<const nlohmann::ordered_json*, std::string> required(std::string_view key) const {
    auto m = member(key);
    if (!m) return m;
    if (!*m) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));
    return m;
  }

  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::string>{};
    if (!(*m)->is_string()) return std::unexpected(fail(key, "invalid type, expected a string"));
    return std::optional<std::string>((*m)->get<std::string>());
  }
  std::expected<std::string, std::string> string(std::string_view key) const {
    auto v = opt_string(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));
    return **v;
  }
  std::expected<std::optional<bool>, std::string> opt_bool(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<bool>{};
    if (!(*m)->is_boolean()) return std::unexpected(fail(key, "invalid type, expected a boolean"));
    return std::optional<bool>((*m)->get<bool>());
  }
  std::expected<bool, std::string> boolean(std::string_view key) const {
    auto v = opt_bool(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));
    return **v;
  }
  std::expected<std::optional<std::int64_t>, std::string> opt_int(std::string_view key, std::int64_t lo,
                                                                  std::int64_t hi) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::int64_t>{};
    const auto& v = **m;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi)) return std::unexpected(fail(key, "integer out of range"));
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < lo || i > hi) return std::unexpected(fail(key, "integer out of range"));
      return std::optional<std::int64_t>(i);
    }
    return std::unexpected(fail(key, "invalid type, expected an integer"));
  }
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t lo, std::int64_t hi) const {
    auto v = opt_int(key, lo, hi);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));
    return **v;
  }
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const {
    auto v = integer(key, 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }

 private:
  const Invocation& inv_;
  std::string_view command_;
};

}  // namespace pelzan::framework::detail
