// Two waiting blocks for long-running jobs beside the runtime:
//
// AsyncFifoLock: a lock without data held across a whole job that waits on the network. Takers
// are served in the order they asked; a taker that must wait leaves only a continuation behind
// (no thread is held while it waits), which runs once the lock passes to it. The lock is held
// as long as a copy of its Held handle lives.
//
// WakeSignal: a wake-up for one waiter on an injectable clock. A wake-up given while nobody
// waits is kept and ends the next wait at once; several kept wake-ups count as one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.hpp"

namespace pelzan::core {

class AsyncFifoLock {
 public:
  // Where a waiter's continuation runs when the lock passes to it (for example the runtime's
  // task pool); empty: on the thread that released the lock.
  using Executor = std::function<void(std::function<void()>)>;

  class Held {
   public:
    Held() = default;
    // Releases now (the last copy releases otherwise).
    void release() { token_.reset(); }
    explicit operator bool() const { return token_ != nullptr; }

   private:
    friend class AsyncFifoLock;
    explicit Held(std::shared_ptr<void> token) : token_(std::move(token)) {}
    std::shared_ptr<void> token_;
  };

  explicit AsyncFifoLock(Executor executor = {});
  AsyncFifoLock(const AsyncFifoLock&) = delete;
  AsyncFifoLock& operator=(const AsyncFifoLock&) = delete;

  // Runs `then` with the lock held: at once on this thread when the lock is free, else after
  // the earlier takers, through the executor.
  void acquire(std::function<void(Held)> then);
  // For a thread of its own: blocks that thread until the lock is held.
  Held lock();
  bool held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class WakeSignal {
 public:
  void give();
  // Waits until a wake-up (kept or new) or until `timeout` has passed on `clock`; answers
  // whether a wake-up ended it. The wake-up is used up either way.
  bool wait_for(const Clock& clock, Millis timeout);
  // Also ends a wait (for shutting a worker down); answers nothing was woken.
  void interrupt();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool kept_ = false;
  bool interrupted_ = false;
};

}  // namespace pelzan::core
