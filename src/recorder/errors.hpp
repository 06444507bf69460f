// The recorder's failures: a bare error code ("RECORDER_NOT_FOUND"), or a failure of its store
// ("RECORDER_STORE_FAILED: " and the cause).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "recorder/records.hpp"

namespace pelzan::recorder {

inline std::unexpected<std::string> code_failure(std::string_view code) { return std::unexpected(std::string(code)); }

inline std::unexpected<std::string> store_failed(std::string_view cause) {
  return std::unexpected(std::string(kStoreFailed) + std::string(cause));
}

// A database text as the store's error.
template <class T>
std::expected<T, std::string> db(std::expected<T, std::string> r) {
  if (!r) return store_failed(r.error());
  return r;
}

}  // namespace pelzan::recorder
