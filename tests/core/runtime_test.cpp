// The runtime blocks: poisonable lock, channels, the deadline race, timers on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"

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
