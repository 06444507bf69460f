// The fixture of the whole-application tests that start the real program on a desktop of their
// own: a private Xvfb with openbox for each test, and the program started on a sandbox there as a
// user starts it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::e2e {

// The line the program logs when its main page says it is ready.
inline constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";

class DesktopStart : public ::testing::Test {
 protected:
  std::unique_ptr<platform::testing::XSession> desktop_;

  void SetUp() override {
    auto session = platform::testing::XSession::start();
    ASSERT_TRUE(session) << session.error();
    desktop_ = std::move(*session);
  }

  // Starts the program on `box`, its output in `output` (the sandbox's own by default) and
  // watched by `log`; `overrides` ("NAME=value") replace the sandbox's own values.
  std::expected<std::unique_ptr<Process>, std::string> launch(Sandbox& box, LogWatch& log,
                                                               const std::vector<std::string>& overrides = {},
                                                               std::optional<fs::path> output = std::nullopt) {
    if (!output) output = box.program_output();
    auto env = box.program_env(desktop_->display(), {});
    env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
    for (const auto& entry : overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    auto program = Process::start({program_path().string()}, env, box.home(), *output);
    if (!program) return std::unexpected(program.error());
    log.add(*output);
    return program;
  }

  // Waits until the program's window is on the desktop and, when `ready`, its page said it is.
  std::expected<void, std::string> shown(Process& program, LogWatch& log, bool ready = true) {
    using namespace std::chrono_literals;
    if (auto window = wait_for_window(desktop_->display(), program, log, 60s); !window) return window;
    if (ready && !log.wait_for(kPageReady, 60s)) return std::unexpected("the page did not say it is ready\n" + log.tail());
    return {};
  }
};

}  // namespace pelzan::e2e
