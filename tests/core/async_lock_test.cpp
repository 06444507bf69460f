// The FIFO lock whose waiters hold no thread, and the kept wake-up on a fake clock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/async_lock.hpp"

namespace pelzan::core {
namespace {

TEST(AsyncFifoLock, WaitersAreServedInArrivalOrderWithoutAThread) {
  std::vector<std::function<void()>> queued;  // the executor: runs only when the test says
  AsyncFifoLock lock([&](std::function<void()> fn) { queued.push_back(std::move(fn)); });
  std::vector<int> order;
  AsyncFifoLock::Held first;
  lock.acquire([&](AsyncFifoLock::Held h) {
    order.push_back(1);
    first = std::move(h);
  });
  ASSERT_EQ(order, std::vector<int>{1});  // free: ran at once, on this thread
  std::vector<AsyncFifoLock::Held> later;
  for (int i = 2; i <= 3; ++i)
    lock.acquire([&, i](AsyncFifoLock::Held h) {
      order.push_back(i);
      later.push_back(std::move(h));
    });
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(queued.empty());
  first.release();
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // A copy of the handle keeps the lock.
  AsyncFifoLock::Held copy = later[0];
  later[0].release();
  EXPECT_EQ(queued.size(), 1u);
  copy.release();
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  later[1].release();
  EXPECT_FALSE(lock.held());
}

TEST(AsyncFifoLock, TheBlockingFormWaitsForTheHolder) {
  AsyncFifoLock lock;
  auto held = lock.lock();
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto h = lock.lock();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  held.release();
  other.join();
  EXPECT_TRUE(got);
}

TEST(WakeSignal, AKeptWakeUpEndsTheNextWaitAndSeveralCountAsOne) {
  FakeClock clock;
  WakeSignal signal;
  signal.give();
  signal.give();
  EXPECT_TRUE(signal.wait_for(clock, Millis{300'000}));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = signal.wait_for(clock, Millis{300'000}) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(Millis{300'000});
  waiter.join();
  EXPECT_EQ(result, 0);  // the second give was not kept separately
  std::thread woken([&] { result = signal.wait_for(clock, Millis{300'000}) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiters(1));
  signal.give();
  woken.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace pelzan::core
