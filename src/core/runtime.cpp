#include "core/runtime.hpp"

#include <spdlog/spdlog.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pelzan::core {

namespace {

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("[Runtime] task failed: {}", e.what());
  } catch (...) {
    spdlog::error("[Runtime] task failed with an unknown exception");
  }
}

}  // namespace

struct Runtime::Impl {
  std::shared_ptr<const Clock> clock;
  asio::thread_pool workers;
  asio::thread_pool blocking;
  std::atomic<bool> stopped{false};

  // Timer queue: one thread waits on the clock for the earliest deadline.
  std::mutex timer_mutex;
  std::condition_variable timer_cv;
  struct Entry {
    SteadyTime due;
    std::function<void()> fn;
    Millis period{0};
  };
  std::map<std::uint64_t, Entry> timers;
  std::uint64_t next_id = 1;
  bool timer_stop = false;
  std::thread timer_thread;

  Impl(const Options& o)
      : clock(o.clock ? o.clock : system_clock()),
        workers(static_cast<std::size_t>(o.workers > 0 ? o.workers : 1)),
        blocking(static_cast<std::size_t>(o.blocking > 0 ? o.blocking : 1)) {
    timer_thread = std::thread([this] { timer_loop(); });
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard g(timer_mutex);
      if (timer_stop) return;
      timer_stop = true;
      timers.clear();
    }
    timer_cv.notify_all();
    if (timer_thread.joinable()) timer_thread.join();
    stopped = true;
    workers.join();
    blocking.join();
  }

  void timer_loop() {
    std::unique_lock g(timer_mutex);
    while (!timer_stop) {
      if (timers.empty()) {
        timer_cv.wait(g, [&] { return timer_stop || !timers.empty(); });
        continue;
      }
      auto earliest = timers.begin();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.due < earliest->second.due) earliest = it;
      SteadyTime due = earliest->second.due;
      std::uint64_t generation = next_id;
      if (clock->now() < due) {
        // Wake at the deadline, or when the set of timers changed.
        clock->wait_until(g, timer_cv, due, [&] { return timer_stop || next_id != generation || timers.empty(); });
        continue;
      }
      auto id = earliest->first;
      Entry e = earliest->second;
      if (e.period.count() > 0) {
        earliest->second.due = due + e.period;
      } else {
        timers.erase(earliest);
      }
      (void)id;
      if (!stopped) asio::post(workers, [fn = e.fn] { run_guarded(fn); });
    }
  }

  std::uint64_t add_timer(Millis delay, Millis period, std::function<void()> fn) {
    std::lock_guard g(timer_mutex);
    auto id = next_id++;
    timers.emplace(id, Entry{clock->now() + delay, std::move(fn), period});
    timer_cv.notify_all();
    return id;
  }

  void remove_timer(std::uint64_t id) {
    std::lock_guard g(timer_mutex);
    timers.erase(id);
    ++next_id;
    timer_cv.notify_all();
  }
};

namespace {

class RuntimeTimer final : public TimerHandle {
 public:
  RuntimeTimer(std::weak_ptr<Runtime::Impl> rt, std::uint64_t id) : rt_(std::move(rt)), id_(id) {}
  ~RuntimeTimer() override { cancel(); }
  void cancel() override {
    if (auto rt = rt_.lock()) rt->remove_timer(id_);
    rt_.reset();
  }

 private:
  std::weak_ptr<Runtime::Impl> rt_;
  std::uint64_t id_;
};

}  // namespace

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>(options)) {}
Runtime::Runtime() : Runtime(Options{}) {}
Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime(Options{});  // lives for the process
  return *rt;
}

const Clock& Runtime::clock() const { return *impl_->clock; }
std::shared_ptr<const Clock> Runtime::clock_ptr() const { return impl_->clock; }

void Runtime::spawn(std::function<void()> fn) {
  if (impl_->stopped) return;
  asio::post(impl_->workers, [fn = std::move(fn)] { run_guarded(fn); });
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  if (impl_->stopped) return;
  asio::post(impl_->blocking, [fn = std::move(fn)] { run_guarded(fn); });
}

std::unique_ptr<TimerHandle> Runtime::after(Millis delay, std::function<void()> fn) {
  auto id = impl_->add_timer(delay, Millis{0}, std::move(fn));
  return std::make_unique<RuntimeTimer>(impl_, id);
}

std::unique_ptr<TimerHandle> Runtime::every(Millis period, std::function<void()> fn) {
  auto id = impl_->add_timer(period, period, std::move(fn));
  return std::make_unique<RuntimeTimer>(impl_, id);
}

void Runtime::shutdown() {
  if (impl_) impl_->stop();
}

}  // namespace pelzan::core
