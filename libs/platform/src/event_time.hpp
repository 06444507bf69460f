// When an input event happened, on the steady clock, from the stamp a display server or desktop
// gave it in milliseconds. The X server and the desktop portals stamp events with the machine's
// monotonic clock, which is the steady clock's own; a stamp that cannot be such a time (a server
// on another machine, a clock of its own, a stamp more than kStampWindow old or in the future)
// gives the time the event was received instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelzan::platform::detail {

inline constexpr std::chrono::milliseconds kStampWindow{2'000};
// A coarse monotonic clock may read a few milliseconds behind the fine one.
inline constexpr std::chrono::milliseconds kStampSlack{50};

// `bits`: how many low bits of the monotonic milliseconds the stamp holds (32 for X11).
inline std::chrono::steady_clock::time_point event_time(std::uint64_t stamp_ms, unsigned bits,
                                                        std::chrono::steady_clock::time_point received) {
  using std::chrono::milliseconds;
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(received.time_since_epoch()).count());
  const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
  const std::uint64_t age = (now_ms - stamp_ms) & mask;
  const std::uint64_t ahead = (stamp_ms - now_ms) & mask;
  if (ahead <= static_cast<std::uint64_t>(kStampSlack.count())) return received;
  if (age > static_cast<std::uint64_t>(kStampWindow.count())) return received;
  return received - milliseconds(static_cast<std::int64_t>(age));
}

}  // namespace pelzan::platform::detail
