#include "core/clock.hpp"

#include <algorithm>
#include <list>
#include <thread>

namespace pelzan::core {

void Clock::sleep_for(Millis d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(lock, cv, now() + d, [] { return false; });
}

std::int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

std::optional<WallTime> wall_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  using Ticks = WallTime::duration;
  static_assert(Ticks::period::num == 1 && Ticks::period::den <= 1'000'000'000 &&
                    1'000'000'000 % Ticks::period::den == 0,
                "the wall clock ticks in whole fractions of a second no finer than nanoseconds");
  constexpr std::int64_t kTicksPerSecond = Ticks::period::den;
  constexpr std::int64_t kNanosPerTick = 1'000'000'000 / kTicksPerSecond;
  if (nanoseconds < 0 || nanoseconds > 999'999'999) return std::nullopt;
  std::int64_t whole = seconds;
  std::int64_t part = nanoseconds / kNanosPerTick;
  // Before the epoch the fraction counts back from the next second, so that the earliest
  // instants (whose whole second alone lies out of range) are reached.
  if (whole < 0 && part > 0) {
    whole += 1;
    part -= kTicksPerSecond;
  }
  Ticks::rep ticks = 0;
  if (__builtin_mul_overflow(whole, kTicksPerSecond, &ticks) || __builtin_add_overflow(ticks, part, &ticks)) {
    return std::nullopt;
  }
  return WallTime{Ticks{ticks}};
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                             const std::function<bool()>& wake) const {
  return cv.wait_until(lock, deadline, wake);
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct FakeClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // signalled on advance and on waiter changes
  SteadyTime steady{std::chrono::hours{1}};
  WallTime wall;
  int waiters = 0;
  // Condition variables of the current waiters, so advance() can wake them, and the
  // deadlines they wait for.
  std::list<std::condition_variable*> cvs;
  std::list<SteadyTime> deadlines;
};


FakeClock::FakeClock(WallTime wall_start) : state_(std::make_shared<State>()) { state_->wall = wall_start; }

SteadyTime FakeClock::now() const {
  std::lock_guard g(state_->mutex);
  return state_->steady;
}

WallTime FakeClock::wall_now() const {
  std::lock_guard g(state_->mutex);
  return state_->wall;
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                           const std::function<bool()>& wake) const {
  std::list<std::condition_variable*>::iterator it;
  std::list<SteadyTime>::iterator at;
  {
    std::lock_guard g(state_->mutex);
    state_->cvs.push_back(&cv);
    it = std::prev(state_->cvs.end());
    state_->deadlines.push_back(deadline);
    at = std::prev(state_->deadlines.end());
    ++state_->waiters;
    state_->changed.notify_all();
  }
  bool woken = false;
  for (;;) {
    if (wake()) {
      woken = true;
      break;
    }
    {
      std::lock_guard g(state_->mutex);
      if (state_->steady >= deadline) break;
    }
    // Real-time slice so a wake-up that raced with the check is never lost for long.
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard g(state_->mutex);
    state_->cvs.erase(it);
    state_->deadlines.erase(at);
    --state_->waiters;
    state_->changed.notify_all();
  }
  return woken;
}

void FakeClock::advance(Millis d) {
  // Waiters unregister under the same mutex, so every listed condition variable is alive here.
  std::lock_guard g(state_->mutex);
  state_->steady += d;
  state_->wall += d;
  for (auto* cv : state_->cvs) cv->notify_all();
  state_->changed.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard g(state_->mutex);
  state_->wall = t;
}

int FakeClock::waiters() const {
  std::lock_guard g(state_->mutex);
  return state_->waiters;
}

bool FakeClock::await_waiters(int n) const {
  std::unique_lock g(state_->mutex);
  return state_->changed.wait_for(g, std::chrono::seconds(5), [&] { return state_->waiters >= n; });
}

bool FakeClock::await_wait_until(SteadyTime deadline, Millis bound) const {
  std::unique_lock g(state_->mutex);
  return state_->changed.wait_for(g, bound, [&] {
    return std::find(state_->deadlines.begin(), state_->deadlines.end(), deadline) != state_->deadlines.end();
  });
}

}  // namespace pelzan::core
