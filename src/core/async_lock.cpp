#include "core/async_lock.hpp"

#include <future>

namespace pelzan::core {

struct AsyncFifoLock::State : std::enable_shared_from_this<AsyncFifoLock::State> {
  Executor executor;
  mutable std::mutex mutex;
  bool held = false;
  std::deque<std::function<void(Held)>> waiters;

  Held make_held() {
    auto self = shared_from_this();
    return Held(std::shared_ptr<void>(static_cast<void*>(self.get()), [self](void*) { self->release(); }));
  }

  void release() {
    std::function<void(Held)> next;
    {
      std::lock_guard g(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    Held handle = make_held();
    if (executor) {
      executor([next = std::move(next), handle]() mutable { next(std::move(handle)); });
    } else {
      next(std::move(handle));
    }
  }
};

AsyncFifoLock::AsyncFifoLock(Executor executor) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
}

void AsyncFifoLock::acquire(std::function<void(Held)> then) {
  {
    std::lock_guard g(state_->mutex);
    if (state_->held) {
      state_->waiters.push_back(std::move(then));
      return;
    }
    state_->held = true;
  }
  then(state_->make_held());
}

AsyncFifoLock::Held AsyncFifoLock::lock() {
  auto promise = std::make_shared<std::promise<Held>>();
  auto future = promise->get_future();
  acquire([promise](Held h) { promise->set_value(std::move(h)); });
  return future.get();
}

bool AsyncFifoLock::held() const {
  std::lock_guard g(state_->mutex);
  return state_->held;
}

void WakeSignal::give() {
  {
    std::lock_guard g(mutex_);
    kept_ = true;
  }
  cv_.notify_all();
}

void WakeSignal::interrupt() {
  {
    std::lock_guard g(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::wait_for(const Clock& clock, Millis timeout) {
  std::unique_lock l(mutex_);
  const bool woken = clock.wait_until(l, cv_, clock.now() + timeout, [this] { return kept_ || interrupted_; });
  const bool by_wakeup = woken && kept_;
  kept_ = false;
  return by_wakeup;
}

}  // namespace pelzan::core
