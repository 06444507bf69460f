// The edges a desktop key binding told a test, in order, from whatever thread told them.
#pragma once

#include <mutex>
#include <vector>

#include "platform/desktop_keys.hpp"

namespace pelzan::platform::testing {

struct Edges {
  std::mutex mu;
  std::vector<KeyEdge> seen;
  DesktopKeyHandler handler() {
    return [this](KeyEdge e) {
      std::lock_guard l(mu);
      seen.push_back(e);
    };
  }
  std::vector<KeyEdge> get() {
    std::lock_guard l(mu);
    return seen;
  }
};

}  // namespace pelzan::platform::testing
