// What the cloud tests share: a running headless application with the dispatcher (a private
// data home, a real config.json), the preferences store holding its handle (so the account's
// own events reach the event log), and the fake cloud service at PELZAN_API_BASE and
// PELZAN_WEB_BASE.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cloud/account.hpp"
#include "cloud/background.hpp"
#include "cloud/commands.hpp"
#include "cloud/requests.hpp"
#include "cloud/sync/runner.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "dispatch/fixture.hpp"
#include "framework/plugins/deep_link.hpp"
#include "dispatch/settings_app.hpp"
#include "support/fake_cloud.hpp"

namespace pelzan::cloud::testing {

namespace fs = std::filesystem;
using dispatch::testing::Json;
using testsupport::EnvVar;
using testsupport::FakeCloud;
using testsupport::read_file;
using testsupport::write_file;

class CloudTest : public dispatch::testing::DispatchTest {
 protected:
  FakeCloud cloud_;
  EnvVar api_{"PELZAN_API_BASE", cloud_.base()};
  EnvVar web_{"PELZAN_WEB_BASE", cloud_.base()};

  // Starts the application; with `shell`, also the shell's setup routine with the program's
  // cloud hooks and the deep-link plugin.
  virtual bool with_shell() const { return false; }

  void SetUp() override {
    DispatchTest::SetUp();
    reset_cloud_account_for_tests();
    reset_pending_login_for_tests();
    dispatch::testing::StartOptions options;
    if (with_shell()) {
      options.configure = [this](framework::Builder& b) {
        b.plugin(framework::deep_link(framework::DeepLinkOptions{{"pelzan"}}));
        b.setup([this](const framework::App& app) {
          app::ShellHooks hooks;
          hooks.handle_login_deep_link = [](const framework::App& a, const std::string& url) { handle_login_deep_link(a, url); };
          hooks.load_cloud_session = [](const framework::App& a) { load_session_at_start(a); };
          hooks.webview_dir = root_ / "WebView";
          hooks.start_history_sync_worker = [this](const framework::App& a) {
            sync_->start_worker(a.runtime().clock_ptr());
          };
          hooks.wake_history_sync = [this] { sync_->wakeup.give(); };
          hooks.start_cloud_background_task = [this](const framework::App& a) { cloud_task_->start(a, cloud_clock_); };
          return app::setup_app(app, false, hooks);
        });
      };
    }
    start(options);
    settings::init_settings_store(std::make_shared<dispatch::FrameworkSettingsApp>(h().app()));
    auto dir = config::app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    app_data_ = *dir;
  }
  void TearDown() override {
    set_cloud_request_timeout(std::chrono::seconds{20});
    cloud_task_.reset();
    harness_.reset();
    sync_.reset();
    DispatchTest::TearDown();
    reset_cloud_account_for_tests();
    reset_pending_login_for_tests();
  }

  fs::path session_file() const { return app_data_ / kSessionFileName; }
  // Signs in as `email` with a token the fake accepts (through the session, no request).
  std::string sign_in_as(const std::string& email) {
    const std::string token = cloud_.issue_token(email);
    EXPECT_TRUE(save_cloud_session(Session{token, email, "id-1"}));
    return token;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : harness_->event_log()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : harness_->events_named(name)) out.push_back(e.payload);
    return out;
  }

  fs::path app_data_;
  // The shell's history sync worker (with_shell).
  std::unique_ptr<sync::SyncContext> sync_ = std::make_unique<sync::SyncContext>();
  // The shell's background cloud task (with_shell), on a clock of its own.
  std::shared_ptr<core::FakeClock> cloud_clock_ = std::make_shared<core::FakeClock>();
  std::unique_ptr<CloudBackgroundTask> cloud_task_ = std::make_unique<CloudBackgroundTask>();
};

}  // namespace pelzan::cloud::testing
