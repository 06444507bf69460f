// Work handed to a back-end thread that owns an X connection: callers post a job and wait for
// its answer; a job posted from the thread itself runs at once.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "x11/connection.hpp"

namespace pelzan::platform::x11 {

class JobQueue {
 public:
  int wake_fd() const { return waker_.fd(); }
  void set_owner(std::thread::id id) { owner_ = id; }
  bool on_owner_thread() const { return owner_.load() == std::this_thread::get_id(); }

  bool post(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    waker_.wake();
    return true;
  }

  // On the owning thread.
  void run_pending() {
    waker_.drain();
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard l(mu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
  }

  // Refuses later posts; jobs still waiting are dropped (their callers get an error).
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      dropped.swap(jobs_);
    }
  }

  void wake() { waker_.wake(); }

  // Runs `fn` (which answers a std::expected<…, std::string>) on the owning thread.
  template <class F>
  std::invoke_result_t<F> call(F fn, const char* closed_text) {
    using R = std::invoke_result_t<F>;
    if (on_owner_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The job alone owns the promise, so that dropping it (close) wakes the caller.
    if (!post([promise = std::move(promise), fn = std::move(fn)]() mutable { promise->set_value(fn()); }))
      return R(std::unexpect, closed_text);
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(std::unexpect, closed_text);
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  Waker waker_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace pelzan::platform::x11
