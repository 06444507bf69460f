// The async runtime: a task pool for short work, a blocking pool for everything that waits,
// and timers that follow an injectable clock. Asio stays inside runtime.cpp.
//
// The one rule of the pools:
//  - A task on the task pool (spawn, timer callbacks) never blocks: no HTTP, disk, process,
//    recognition or language-model call, and no wait on another task, a future, a channel or
//    a condition. It does its short piece of work, or hands the rest to the blocking pool.
//  - Everything that waits runs on the blocking pool (spawn_blocking, submit_blocking,
//    run_blocking): asynchronous command bodies, outside calls, disk and recognition.
//  - The blocking pool cannot be exhausted by waiting: a job queued while no worker is idle
//    gets a thread of its own (up to a bound far above any real load), so a job that waits for
//    work it queued itself, however deep, is never stuck behind its own waiting. Threads that
//    stay idle for a while end.
//  - A job already on the blocking pool that needs a blocking piece done before it goes on
//    calls run_blocking, which runs the piece on the same thread instead of queuing it.
//  - Every outside call carries a deadline and a cancel token; a caller that stops waiting
//    fires the token, and the call ends at once.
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
    // Blocking workers kept alive while idle; more are started whenever a job finds none idle.
    int blocking = 8;
    std::shared_ptr<const Clock> clock;  // system clock when null
    // The most blocking workers at once; jobs beyond it wait in the queue.
    int max_blocking = 512;
    // A blocking worker beyond `blocking` ends once idle this long (real time).
    Millis blocking_idle = Millis{10'000};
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

  // Runs fn on the task pool; fn must not block (see above). Exceptions are caught and logged,
  // never lost silently.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool, on an idle worker or a new one.
  void spawn_blocking(std::function<void()> fn);

  template <class F>
  auto submit_blocking(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  // Runs fn to its end and answers its result: on the calling thread when that is a blocking
  // worker (of any runtime), else on the blocking pool while the caller waits. Exceptions reach
  // the caller.
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    if (on_blocking_worker()) return fn();
    return submit_blocking(std::move(fn)).get();
  }

  // Whether the calling thread is a blocking worker of a runtime.
  static bool on_blocking_worker();
  // Blocking workers alive now (idle ones included).
  int blocking_threads() const;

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
