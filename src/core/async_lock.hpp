// A lock whose waiters hold no thread: acquire() queues a continuation, which runs through the
// given executor once the lock is free, in arrival order, holding the lock's guard; the next
// waiter is started when that guard is dropped. For work that keeps a lock across a wait for
// the user (a dialog) while other work queues behind it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pelzan::core {

class AsyncLock {
 public:
  // Dropping the last copy releases the lock.
  using Guard = std::shared_ptr<void>;
  using Executor = std::function<void(std::function<void()>)>;

  void acquire(std::function<void(Guard)> then, Executor run) {
    {
      std::lock_guard g(mutex_);
      if (held_) {
        waiters_.push_back({std::move(then), std::move(run)});
        return;
      }
      held_ = true;
    }
    start({std::move(then), std::move(run)});
  }

  bool held() const {
    std::lock_guard g(mutex_);
    return held_;
  }

 private:
  struct Waiter {
    std::function<void(Guard)> then;
    Executor run;
  };

  void start(Waiter w) {
    Guard guard(this, [](void* self) { static_cast<AsyncLock*>(self)->release(); });
    w.run([then = std::move(w.then), guard = std::move(guard)]() mutable { then(std::move(guard)); });
  }

  void release() {
    Waiter next;
    {
      std::lock_guard g(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    start(std::move(next));
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace pelzan::core
