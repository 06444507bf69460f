// Cancellation: work that may be dropped carries a CancelToken and checks it before every
// side effect; race_deadline answers whichever of a piece of work and a time-out ends first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"

namespace pelzan::core {

class CancelSource;

// A cheap, copyable view of a cancellation flag.
class CancelToken {
 public:
  CancelToken() = default;  // never cancelled
  bool cancelled() const { return state_ && state_->flag.load(std::memory_order_acquire); }
  explicit operator bool() const { return cancelled(); }
  // Registers a callback run once at cancellation (at once when already cancelled). The
  // callback runs on the cancelling thread and must not block.
  void on_cancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::vector<std::function<void()>> callbacks;
  };
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<CancelToken::State>()) {}
  CancelToken token() const { return CancelToken(state_); }
  void cancel() const;
  bool cancelled() const { return state_->flag.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<CancelToken::State> state_;
};

// The meeting point of a piece of work and its deadline. The worker calls complete(value);
// the waiter calls wait(clock, deadline). Whoever comes first decides; a late completion is
// dropped and reported to the worker as false.
template <class T>
class DeadlineRace {
 public:
  DeadlineRace() : state_(std::make_shared<State>()) {}

  // Answers false when the waiter already gave up (the value is dropped).
  bool complete(T value) const {
    std::lock_guard g(state_->mutex);
    if (state_->given_up || state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->cv.notify_all();
    return true;
  }

  // Answers the value, or nullopt when the deadline passed first.
  std::optional<T> wait(const Clock& clock, SteadyTime deadline) const {
    std::unique_lock g(state_->mutex);
    clock.wait_until(g, state_->cv, deadline, [&] { return state_->value.has_value(); });
    if (state_->value) return std::move(state_->value);
    state_->given_up = true;
    return std::nullopt;
  }

  bool given_up() const {
    std::lock_guard g(state_->mutex);
    return state_->given_up;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool given_up = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pelzan::core
