// The counts and times in usage events: JSON numbers that are whole and not negative.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace pelzan::dictation {

inline bool non_negative_int(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// The value of a number that non_negative_int() accepted.
inline std::uint64_t as_u64(const nlohmann::json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace pelzan::dictation
