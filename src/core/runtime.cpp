#include "core/runtime.hpp"

#include <spdlog/spdlog.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

thread_local bool t_blocking_worker = false;

// The blocking pool: a queue and workers that start on demand. A job queued while every worker
// is busy starts a new worker (up to `max`), so no job waits behind a job that waits for it.
// Workers beyond `keep` end after `idle_for` without work.
class ElasticPool {
 public:
  ElasticPool(std::size_t keep, std::size_t max, Millis idle_for)
      : keep_(keep), max_(std::max(max, std::max<std::size_t>(keep, 1))), idle_for_(idle_for) {}
  ~ElasticPool() { join(); }

  void post(std::function<void()> fn) {
    std::vector<std::thread> done;
    {
      std::lock_guard g(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
      done.swap(retired_);
      // Each queued job has an idle worker of its own that will take it, or a new one.
      if (queue_.size() <= idle_) {
        cv_.notify_one();
      } else if (threads_.size() < max_) {
        start_locked();
      } else if (!warned_) {
        warned_ = true;
        spdlog::warn("[Runtime] all {} blocking workers are busy; jobs wait in the queue", max_);
      }
    }
    for (auto& t : done) t.join();
  }

  int size() const {
    std::lock_guard g(mutex_);
    return static_cast<int>(threads_.size());
  }

  // Runs the queued jobs to their end and ends the workers.
  void join() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    while (true) {
      std::vector<std::thread> all;
      {
        std::lock_guard g(mutex_);
        for (auto& t : threads_) all.push_back(std::move(t));
        threads_.clear();
        for (auto& t : retired_) all.push_back(std::move(t));
        retired_.clear();
      }
      if (all.empty()) return;
      for (auto& t : all) {
        // A job that stops the runtime it runs on cannot wait for itself.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
    }
  }

 private:
  void start_locked() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error& e) {
      threads_.erase(self);
      spdlog::error("[Runtime] cannot start a blocking worker: {}", e.what());
      if (threads_.empty()) throw;
    }
  }

  void work(std::list<std::thread>::iterator self) {
    t_blocking_worker = true;
    std::unique_lock g(mutex_);
    while (true) {
      if (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        run_guarded(fn);
        fn = nullptr;
        g.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      const bool woken = cv_.wait_for(g, idle_for_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && queue_.empty() && threads_.size() > keep_ && !stopping_) {
        // Retire: the next post (or join) joins this thread, which only returns from here.
        retired_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
  }

  const std::size_t keep_;
  const std::size_t max_;
  const Millis idle_for_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool warned_ = false;
};

}  // namespace

struct Runtime::Impl {
  std::shared_ptr<const Clock> clock;
  asio::thread_pool workers;
  ElasticPool blocking;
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
        blocking(static_cast<std::size_t>(std::max(o.blocking, 0)), static_cast<std::size_t>(std::max(o.max_blocking, 1)),
                 o.blocking_idle) {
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
  impl_->blocking.post(std::move(fn));
}

bool Runtime::on_blocking_worker() { return t_blocking_worker; }

int Runtime::blocking_threads() const { return impl_->blocking.size(); }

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
