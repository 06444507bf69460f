// A call that might block on a FIFO, run so that a hang fails the test instead of stopping it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace pelzan::testsupport {

// Runs `call` on a thread of its own and answers whether it came back within `limit` (a
// generous bound, not a speed target). A call still running then is released: each FIFO in
// `fifos` is opened from the other side for a moment (an open of both ends never blocks), so
// that a blocked open or read ends and the test can go on to report the hang.
template <class Call>
bool answers_within(Call&& call, std::initializer_list<std::filesystem::path> fifos = {},
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  std::vector<int> ends;
  for (const auto& fifo : fifos)
    if (const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0) ends.push_back(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : ends) ::close(fd);
  done.wait();
  return false;
}

}  // namespace pelzan::testsupport
