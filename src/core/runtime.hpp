// The async runtime: a task pool for asynchronous commands and background jobs, a blocking
// pool for disk, database, process and recognition work, and timers that follow an
// injectable clock. Asio stays inside runtime.cpp.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "core/clock.hpp"

namespace pelzan::core {

// Owning handle of a scheduled timer: dropping it (or calling cancel) unschedules the callback
// if it has not started.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

class Runtime {
 public:
  struct Options {
    int workers = 4;
    int blocking = 8;
    std::shared_ptr<const Clock> clock;  // system clock when null
  };
  explicit Runtime(Options options);
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use.
  static Runtime& global();

  const Clock& clock() const;
  std::shared_ptr<const Clock> clock_ptr() const;

  // Runs fn on the task pool. Exceptions are caught and logged, never lost silently.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);

  template <class F>
  auto submit_blocking(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  // Runs fn on the task pool once `delay` has passed on the runtime's clock.
  [[nodiscard]] std::unique_ptr<TimerHandle> after(Millis delay, std::function<void()> fn);
  // Runs fn every `period` until the handle is dropped.
  [[nodiscard]] std::unique_ptr<TimerHandle> every(Millis period, std::function<void()> fn);

  // Waits for running work to end and stops the pools; later spawns are dropped.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelzan::core
