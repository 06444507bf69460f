// The steady time that a back end's decisions by time read (sway's key repeat: a repeat, a new
// press, the end of a hold), and the waits those decisions make on it. The machine's clock is the
// product's; a test drives a clock of its own, so that what it sees follows the time it sets and
// never the machine's pace.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

namespace pelzan::platform {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
  // Waits until one of `fds` is ready or the clock reaches `until` (none: no limit); answers as
  // poll(2) does (0: `until` came first; -1 with errno on a failure other than EINTR).
  virtual int wait(pollfd* fds, nfds_t count, std::optional<time_point> until) = 0;
};

// The machine's steady clock (std::chrono::steady_clock) and poll(2).
class MachineSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  int wait(pollfd* fds, nfds_t count, std::optional<time_point> until) override {
    for (;;) {
      int ms = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now()).count();
        ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int n = ::poll(fds, count, ms);
      if (n < 0 && errno == EINTR) continue;
      // (poll may come back a little before its time; a wait of a minute is taken up again.)
      if (n == 0 && until && now() < *until) continue;
      return n;
    }
  }
};

inline std::shared_ptr<SteadyClock> machine_steady_clock() {
  static const auto clock = std::make_shared<MachineSteadyClock>();
  return clock;
}

}  // namespace pelzan::platform
