// A running application on the headless back end with the dispatcher as its invoke handler,
// the four managed states registered, the remembering dialog plugin, and a private HOME and
// XDG_DATA_HOME (so config.json, the preferences and history.db are real files in a temporary
// folder, forgotten after each test).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/path_grants.hpp"
#include "dispatch/session.hpp"
#include "dispatch/states.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/testing/harness.hpp"
#include "history/history.hpp"
#include "history/performance.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

namespace pelzan::dispatch::testing {

namespace fs = std::filesystem;
using framework::testing::Harness;
using framework::testing::InvokeResult;
using Json = nlohmann::ordered_json;

using testsupport::EnvVar;
using testsupport::read_file;
using testsupport::write_file;
inline fs::path make_temp_dir() { return testsupport::make_temp_dir("dispatch"); }

inline void reset_process_state() {
  config::reset_config_load_state_for_tests();
  settings::reset_settings_store_for_tests();  // also the application data directory
  history::reset_audio_history_flag_for_tests();
  history::install_services({});
  session::reset_session_values_for_tests();
}

struct StartOptions {
  bool manage_states = true;
  // Runs on the builder after the states, before the dispatcher is installed.
  std::function<void(framework::Builder&)> configure;
  // A dispatcher of its own (tests of single arms); nothing: Dispatcher::create.
  std::shared_ptr<const Dispatcher> dispatcher;
  // The runtime's time: virtual (the harness's FakeClock) or the system's.
  bool fake_clock = true;
};

class DispatchTest : public ::testing::Test {
 protected:
  fs::path root_ = make_temp_dir();
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  std::shared_ptr<PathGrants> grants_ = std::make_shared<PathGrants>();
  std::shared_ptr<AppServices> services_ =
      std::make_shared<AppServices>(config::make_app_services(config::make_config_handle(config::AppConfig{})));
  std::unique_ptr<Harness> harness_;

  void SetUp() override {
    reset_process_state();
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
  }

  void TearDown() override {
    harness_.reset();
    config::set_credential_store(nullptr);
    reset_process_state();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start(StartOptions options = {}) {
    std::shared_ptr<const Dispatcher> dispatcher = options.dispatcher;
    if (!dispatcher) {
      auto created = Dispatcher::create({.grants = grants_});
      ASSERT_TRUE(created) << created.error();
      dispatcher = *created;
    }
    auto h = Harness::start([&](framework::Builder& b) {
      if (options.manage_states) {
        b.manage(std::make_shared<AppState>());
        b.manage(services_);
        b.manage(std::make_shared<PerformanceState>(history::init_performance_tracker(user_data() / "tmp")));
        b.manage(std::make_shared<LlmPerformanceState>(history::init_llm_performance_tracker(user_data() / "tmp")));
      }
      b.plugin(remembering_dialogs(framework::dialogs(), grants_));
      if (options.configure) options.configure(b);
      b.invoke_handler(make_invoke_handler(dispatcher));
    }, framework::testing::HarnessOptions{.fake_clock = options.fake_clock});
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
  }

  Harness& h() { return *harness_; }
  InvokeResult invoke(const std::string& command, Json args = Json::object()) {
    return harness_->invoke(command, std::move(args));
  }

  fs::path user_data() const { return root_ / "data" / "pelzan" / "User Data"; }
};

}  // namespace pelzan::dispatch::testing
