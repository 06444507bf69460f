// pelzan-fake-cloud: runs the fake cloud service on 127.0.0.1 until interrupted.
//
//   pelzan-fake-cloud            prints the base address, e.g. http://127.0.0.1:40123
//   PELZAN_API_BASE=<base> PELZAN_WEB_BASE=<base> pelzan
//
// The e-mail code of every sign-in is "123456" (also answered as devCode); the browser sign-in
// page signs in browser@example.com.
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/fake_cloud.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  pelzan::testsupport::FakeCloud cloud;
  std::printf("%s\n", cloud.base().c_str());
  std::fflush(stdout);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
