// Waiting, in a test, for something another thread or process is to do: the condition is
// asked every 2 ms until it holds, within a bound generous enough that a slow or busy machine
// never reaches it (a minute). Answers whether it held; the test then checks what it needs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelzan::testsupport {

inline bool wait_until_true(const std::function<bool()>& condition,
                            std::chrono::milliseconds bound = std::chrono::minutes(1)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pelzan::testsupport
