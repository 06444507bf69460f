// The milliseconds a clock (or the machine's steady clock) has moved on since an instant, as
// timing lines print them.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace pelzan::core {

inline std::int64_t millis_since(const Clock& clock, SteadyTime since) {
  return std::chrono::duration_cast<Millis>(clock.now() - since).count();
}

inline std::int64_t millis_since(SteadyTime since) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace pelzan::core
