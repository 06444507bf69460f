// The job queue of the X11 back-end threads: a caller whose job is dropped unrun is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "x11/jobs.hpp"

namespace pelzan::platform::x11 {
namespace {

TEST(JobQueue, ACallerWhoseJobIsDroppedByTheCloseGetsTheClosedText) {
  auto queue = std::make_shared<JobQueue>();
  // Another thread owns the queue and never runs its jobs; it lives to the end of the test.
  std::promise<void> end;
  std::thread owner([done = end.get_future()]() mutable { done.wait(); });
  queue->set_owner(owner.get_id());
  auto answer = std::make_shared<std::promise<std::expected<int, std::string>>>();
  auto answered = answer->get_future();
  std::thread([queue, answer] {
    answer->set_value(queue->call([]() -> std::expected<int, std::string> { return 1; }, "the queue is closed"));
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the job is queued by now
  queue->close();
  const auto status = answered.wait_for(std::chrono::seconds(10));
  end.set_value();
  owner.join();
  ASSERT_EQ(status, std::future_status::ready) << "the caller was left waiting";
  auto result = answered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the queue is closed");
}

}  // namespace
}  // namespace pelzan::platform::x11
