#include "framework/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "log.hpp"

namespace pelzan::framework {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
FatalHook& hook() {
  static FatalHook h;
  return h;
}
}  // namespace

void set_fatal_hook(FatalHook h) {
  std::lock_guard g(hook_mutex());
  hook() = std::move(h);
}

void fatal(std::string_view message) {
  detail::log().critical("[framework] fatal error: {}", message);
  detail::log().flush();
  FatalHook h;
  {
    std::lock_guard g(hook_mutex());
    h = hook();
  }
  if (h) {
    h(message);
  } else {
    std::fprintf(stderr, "pelzan: fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace pelzan::framework
