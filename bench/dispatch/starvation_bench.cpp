// A trivial asynchronous command (stop_vad_recording with nothing recording) through the real
// dispatcher on an idle runtime, and again while 16 candidate-list requests hang on a model
// server that accepts their connections and never answers. Prints the ratio of the two times:
// hanging outside calls must not make the dictation's commands wait.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/ratio_reporter.hpp"
#include "config/services.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/states.hpp"
#include "framework/testing/harness.hpp"

namespace {

using namespace pelzan;
using Json = nlohmann::ordered_json;

constexpr int kHanging = 16;

// Accepts connections on 127.0.0.1 and keeps them open without reading or answering.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard g(mutex_);
        open_.push_back(c);
      }
    });
  }
  ~SilentServer() { close_all(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int connections() {
    std::lock_guard g(mutex_);
    return static_cast<int>(open_.size());
  }
  // Ends every connection: the hanging requests fail at once.
  void close_all() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    thread_.join();
    std::lock_guard g(mutex_);
    for (int c : open_) ::close(c);
    open_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
};

struct Fixture {
  std::filesystem::path root;
  SilentServer server;
  std::shared_ptr<dispatch::AppServices> services;
  std::unique_ptr<framework::testing::Harness> harness;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelzan-bench-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    root = made;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    services = std::make_shared<dispatch::AppServices>(
        config::make_app_services(config::make_config_handle(config::AppConfig{})));
    {
      auto cfg = services->config->lock();
      (*cfg)->global_model_config.llm.provider_id = "openai";
      (*cfg)->global_model_config.llm.model = "m1";
      config::LlmProviderInstance inst;
      inst.base_url = server.base();
      inst.enabled = true;
      (*cfg)->llm_providers["openai"] = inst;
    }
    auto dispatcher = dispatch::Dispatcher::create();
    if (!dispatcher) std::abort();
    auto h = framework::testing::Harness::start([&](framework::Builder& b) {
      b.manage(std::make_shared<dispatch::AppState>());
      b.manage(services);
      b.invoke_handler(dispatch::make_invoke_handler(*dispatcher));
    });
    if (!h) std::abort();
    harness = std::move(*h);
  }
  ~Fixture() {
    server.close_all();
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void trivial_command(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    auto r = f.harness->invoke("stop_vad_recording");
    if (r.ok || r.error() != "No active recording") {
      state.SkipWithError(("unexpected answer: " + r.json).c_str());
      return;
    }
  }
}

void BM_TrivialAsyncCommandIdle(benchmark::State& state) {
  Fixture f;
  trivial_command(state, f);
}

void BM_TrivialAsyncCommandWhile16CallsHang(benchmark::State& state) {
  Fixture f;
  std::vector<framework::testing::PendingInvoke> hanging;
  const Json request = {{"before", "去"}, {"selected", "杭洲"}, {"after", ""}, {"raw", "去杭洲"}, {"respoken", nullptr}};
  for (int i = 0; i < kHanging; ++i) hanging.push_back(f.harness->invoke_async("pelzan_candidates", {{"request", request}}));
  for (int i = 0; i < 2'000 && f.server.connections() < kHanging; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
  if (f.server.connections() < kHanging) {
    state.SkipWithError("the outside calls did not all reach the server");
    return;
  }
  trivial_command(state, f);
  for (auto& p : hanging) {
    if (p.ready()) state.SkipWithError("an outside call ended while it should hang");
  }
  f.server.close_all();
  for (auto& p : hanging) (void)p.wait();
}

BENCHMARK(BM_TrivialAsyncCommandIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TrivialAsyncCommandWhile16CallsHang)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pelzan::bench::RatioReporter reporter(
      "BM_TrivialAsyncCommandIdle/real_time", "BM_TrivialAsyncCommandWhile16CallsHang/real_time", [](double idle, double busy) {
        if (idle <= 0) return;
        std::printf("trivial async command while %d outside calls hang: %.2fx the idle time (%.1f us -> %.1f us)\n",
                    kHanging, busy / idle, idle, busy);
      });
  return pelzan::bench::run_with_ratio(argc, argv, reporter);
}
