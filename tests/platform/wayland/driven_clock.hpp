// A steady clock the test drives, for a reader thread that waits on it (the sway listener's):
// its time moves only when the test moves it, and every move waits until the reader has done
// all that the new time asks of it (the reader is waiting again, nothing left to read, nothing
// due). So the reader stamps each event with the time the test sent it at, and what it decides
// follows that time alone, never the machine's pace.
//
// Its paces: `Stepped` stops at each time the reader waits for on the way to a new time, as a
// reader that wakes on time does; `Jumping` goes to the new time at once, as a reader that wakes
// late does (a loaded machine, a long pause): the reader then finds its waits past when it wakes.
// hold() keeps the reader from waking at all until release() (events sent meanwhile are read
// late, once the time has moved on).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/steady_clock.hpp"

namespace pelzan::platform::testing {

class DrivenClock final : public SteadyClock {
 public:
  enum class Pace { Stepped, Jumping };

  explicit DrivenClock(Pace pace = Pace::Stepped)
      : pace_(pace), now_(std::chrono::steady_clock::now()), moved_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~DrivenClock() override { ::close(moved_); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;

  Pace pace() const { return pace_; }

  time_point now() const override {
    std::lock_guard l(mu_);
    return now_;
  }

  int wait(pollfd* fds, nfds_t count, std::optional<time_point> until) override {
    std::vector<pollfd> p(fds, fds + count);
    p.push_back({moved_, POLLIN, 0});
    for (;;) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !held_; });
      }
      for (auto& x : p) x.revents = 0;
      (void)::poll(p.data(), p.size(), 0);
      int ready = 0;
      for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = p[i].revents;
        if (p[i].revents) ++ready;
      }
      if (ready > 0) return ready;
      std::uint64_t drained = 0;
      (void)!::read(moved_, &drained, sizeof drained);
      {
        std::lock_guard l(mu_);
        if (until && *until <= now_) return 0;
        waiting_ = true;
        fds_.assign(fds, fds + count);
        until_ = until;
      }
      cv_.notify_all();
      for (auto& x : p) x.revents = 0;
      (void)::poll(p.data(), p.size(), -1);
      std::lock_guard l(mu_);
      waiting_ = false;
    }
  }

  // Waits (in real time, up to 20 s) until the reader has done all the present time asks of it.
  void settle() {
    std::unique_lock l(mu_);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!idle_locked()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the reader did not settle";
        return;
      }
      cv_.wait_for(l, std::chrono::milliseconds(2));
    }
  }

  // Moves the time on to `t` (never back) and settles there.
  void advance_to(time_point t) {
    settle();
    if (pace_ == Pace::Stepped) {
      for (;;) {
        {
          std::lock_guard l(mu_);
          if (held_ || !until_ || *until_ > t || *until_ <= now_) break;
          now_ = *until_;
        }
        moved();
        settle();
      }
    }
    {
      std::lock_guard l(mu_);
      if (t > now_) now_ = t;
    }
    moved();
    settle();
  }
  void advance(std::chrono::steady_clock::duration d) { advance_to(now() + d); }

  void hold() {
    settle();
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
    moved();
    settle();
  }

 private:
  bool idle_locked() {
    if (held_) return true;
    if (!waiting_ || (until_ && *until_ <= now_)) return false;
    std::vector<pollfd> p = fds_;
    for (auto& x : p) x.revents = 0;
    return ::poll(p.data(), p.size(), 0) == 0;
  }
  void moved() {
    const std::uint64_t one = 1;
    (void)!::write(moved_, &one, sizeof one);
  }

  const Pace pace_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  int moved_;
  bool held_ = false;
  bool waiting_ = false;
  std::vector<pollfd> fds_;
  std::optional<time_point> until_;
};

}  // namespace pelzan::platform::testing
