// Clocks: every "now", sleep and time-out reaches code through a Clock, so tests drive time
// with a FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pelzan::core {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread until `deadline` (or until `wake` answers true when notified
  // through notify_waiters). Answers true when woken by the predicate, false at the deadline.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& wake) const = 0;
  void sleep_for(Millis d) const;

  // Unix milliseconds of the wall clock.
  std::int64_t unix_millis() const;
};

// The wall-clock instant `seconds` and `nanoseconds` (0 to 999,999,999) after the Unix epoch,
// or none when the wall clock cannot hold it. Its ticks are nanoseconds in 64 bits, so it
// holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z: an outside date
// beyond those is no instant (converting it would overflow). Every reader of outside dates
// converts through this.
std::optional<WallTime> wall_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0);

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& wake) const override;
};

// Shared system clock instance.
std::shared_ptr<const Clock> system_clock();

// Virtual time for tests. Time moves only through advance(); threads blocked in wait_until
// wake when virtual time passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  SteadyTime now() const override;
  WallTime wall_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& wake) const override;

  void advance(Millis d);
  void set_wall(WallTime t);
  // Number of threads currently blocked in wait_until (lets a test wait until a worker
  // reached its wait before advancing).
  int waiters() const;
  // Blocks (really) until at least n threads wait on this clock, or 5 s passed. Answers
  // whether they did.
  bool await_waiters(int n) const;
  // Blocks (really) until a thread waits on this clock for exactly `deadline`, or `bound`
  // passed (a minute: never reached by a slow machine): a test that knows the wait a worker is
  // to begin (now plus its pause) advances only once that wait is on the clock, however late
  // the worker gets there. Answers whether it did.
  bool await_wait_until(SteadyTime deadline, Millis bound = std::chrono::minutes(1)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelzan::core
