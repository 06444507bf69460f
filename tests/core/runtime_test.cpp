// The runtime blocks: poisonable lock, channels, the deadline race, timers on a fake clock, and
// the blocking pool that grows so that no waiting job starves another.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"
#include "support/wait.hpp"

using namespace pelzan::core;
using namespace std::chrono_literals;

TEST(PoisonableLock, AHolderFailingInsidePoisonsLaterLockers) {
  Poisonable<int> value(1);
  try {
    auto g = value.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(*value.lock_ignoring_poison(), 2);
}

TEST(PoisonableLock, NormalExitKeepsItHealthyEvenDuringUnwinding) {
  Poisonable<int> value(0);
  { auto g = value.lock(); }
  struct Unwinder {
    Poisonable<int>& v;
    ~Unwinder() {
      // A guard taken and released while another exception unwinds does not poison.
      auto g = v.lock();
    }
  };
  try {
    Unwinder u{value};
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(value.lock());
}

TEST(Channel, RecvTimeoutUnderContention) {
  Channel<int> ch;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
    });
  std::vector<bool> seen(kProducers * kEach);
  int got = 0;
  RecvError e{};
  auto clock = system_clock();
  while (got < kProducers * kEach) {
    auto v = ch.recv_timeout(*clock, 2000ms, &e);
    ASSERT_TRUE(v) << "timed out after " << got;
    ASSERT_FALSE(seen[*v]);
    seen[*v] = true;
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(ch.try_recv(&e));
  EXPECT_EQ(e, RecvError::Empty);
  ch.close();
  EXPECT_FALSE(ch.recv(&e));
  EXPECT_EQ(e, RecvError::Disconnected);
  EXPECT_FALSE(ch.send(1));
}

TEST(Channel, RecvTimeoutFollowsTheFakeClock) {
  FakeClock clock;
  Channel<int> ch;
  RecvError e{};
  std::optional<int> got;
  std::thread waiter([&] { got = ch.recv_timeout(clock, 100ms, &e); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(99ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.waiters(), 1);  // not yet
  clock.advance(1ms);
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(e, RecvError::Timeout);
}

TEST(OneShot, ReplyOnceAndDisconnect) {
  auto [tx, rx] = OneShot<std::string>::make();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(*rx.recv(), "a");
  auto [tx2, rx2] = OneShot<int>::make();
  { auto dropped = std::move(tx2); }
  RecvError e{};
  EXPECT_FALSE(rx2.recv(&e));
  EXPECT_EQ(e, RecvError::Disconnected);
}

TEST(DeadlineRace, TheFakeClockDecides) {
  FakeClock clock;
  DeadlineRace<int> race;
  std::optional<int> result;
  std::thread waiter([&] { result = race.wait(clock, clock.now() + 5000ms); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(5000ms);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(race.complete(7));  // the late answer is dropped

  DeadlineRace<int> fast;
  std::thread worker([&] { fast.complete(3); });
  worker.join();
  EXPECT_EQ(fast.wait(clock, clock.now() + 1ms), 3);
}

TEST(Cancel, CallbacksRunOnceAndLateRegistrationsRunAtOnce) {
  CancelSource src;
  auto token = src.token();
  int calls = 0;
  token.on_cancel([&] { ++calls; });
  EXPECT_FALSE(token.cancelled());
  src.cancel();
  src.cancel();
  EXPECT_TRUE(token.cancelled());
  token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(CancelToken{}.cancelled());
}

TEST(Runtime, TimersFollowTheFakeClockAndDroppedHandlesNeverFire) {
  auto clock = std::make_shared<FakeClock>();
  Runtime rt({.workers = 2, .blocking = 2, .clock = clock});
  std::atomic<int> fired{0}, dropped{0}, ticks{0};
  auto t1 = rt.after(300ms, [&] { ++fired; });
  { auto t2 = rt.after(100ms, [&] { ++dropped; }); }
  auto t3 = rt.every(60ms, [&] { ++ticks; });
  ASSERT_TRUE(clock->await_waiters(1));
  for (int i = 0; i < 5; ++i) {
    clock->advance(60ms);
    for (int spin = 0; spin < 200 && ticks.load() < i + 1; ++spin) std::this_thread::sleep_for(1ms);
  }
  for (int spin = 0; spin < 500 && fired.load() == 0; ++spin) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(ticks.load(), 5);
  auto fut = rt.submit_blocking([] { return 41 + 1; });
  EXPECT_EQ(fut.get(), 42);
}

// Jobs that wait for jobs they queued themselves, deeper than the workers kept, all end: a job
// that finds no idle worker gets one of its own. run_blocking on a worker stays on its thread.
TEST(Runtime, BlockingJobsWaitingForTheJobsTheyQueuedAllEnd) {
  Runtime rt({.workers = 1, .blocking = 1});
  constexpr int kDepth = 48;
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 0;
    return rt.submit_blocking([&chain, depth] { return chain(depth - 1); }).get() + 1;
  };
  EXPECT_EQ(rt.submit_blocking([&] { return chain(kDepth); }).get(), kDepth);

  // Many jobs at once that each wait until all of them run.
  constexpr int kWide = 32;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kWide; ++i) {
    all.push_back(rt.submit_blocking([&] {
      std::unique_lock l(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(l, 30s, [&] { return started == kWide; });
    }));
  }
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_GE(rt.blocking_threads(), kWide);

  EXPECT_FALSE(Runtime::on_blocking_worker());
  const auto caller = std::this_thread::get_id();
  EXPECT_NE(rt.run_blocking([] { return std::this_thread::get_id(); }), caller);
  auto inside = rt.submit_blocking([&] {
    const auto self = std::this_thread::get_id();
    return Runtime::on_blocking_worker() && rt.run_blocking([] { return std::this_thread::get_id(); }) == self;
  });
  EXPECT_TRUE(inside.get());
  EXPECT_THROW(rt.run_blocking([]() -> int { throw std::runtime_error("job failed"); }), std::runtime_error);
}

// Workers beyond the kept ones end once idle; shutting down runs what was queued.
TEST(Runtime, IdleExtraBlockingWorkersEndAndShutdownRunsTheQueue) {
  Runtime rt({.workers = 1, .blocking = 1, .blocking_idle = 20ms});
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::future<void>> held;
  for (int i = 0; i < 6; ++i) held.push_back(rt.submit_blocking([gate] { gate.wait(); }));
  EXPECT_GE(rt.blocking_threads(), 6);
  go.set_value();
  for (auto& f : held) f.get();
  // The extra workers end on their own; wait for that, not for a time.
  (void)pelzan::testsupport::wait_until_true([&] { return rt.blocking_threads() <= 1; });
  EXPECT_EQ(rt.blocking_threads(), 1);
  EXPECT_EQ(rt.submit_blocking([] { return 7; }).get(), 7);

  std::atomic<int> ran{0};
  std::promise<void> hold;
  std::shared_future<void> hold_gate = hold.get_future().share();
  rt.spawn_blocking([hold_gate, &ran] {
    hold_gate.wait();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) rt.spawn_blocking([&ran] { ++ran; });
  std::thread release([&] { hold.set_value(); });
  rt.shutdown();
  release.join();
  EXPECT_EQ(ran.load(), 6);
  rt.spawn_blocking([&ran] { ++ran; });  // dropped after shutdown
  EXPECT_EQ(ran.load(), 6);
}
