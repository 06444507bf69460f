// The shell's small commands and the application reset, on the headless back end with real
// files, a real child process standing in for the file manager and a real open file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "app/small_commands.hpp"
#include "config/paths.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/testing/harness.hpp"
#include "settings/settings.hpp"
#include "support/wait.hpp"

namespace pelzan::app {
namespace {

namespace fs = std::filesystem;
namespace fw = framework;
using fw::testing::Harness;
using namespace std::chrono_literals;

class SmallCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shell_commands_for_tests();
    dir_ = fs::temp_directory_path() / ("pelzan-small-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    config::reset_app_data_dir_for_tests();
    settings::reset_settings_store_for_tests();
  }
  void TearDown() override {
    harness_.reset();
    reset_shell_commands_for_tests();
    config::reset_app_data_dir_for_tests();
    settings::reset_settings_store_for_tests();
    fs::remove_all(dir_);
  }

  void start(bool with_panel = true) {
    auto started = Harness::start([with_panel](fw::Builder& b) {
      b.plugin(fw::notifications());
      b.setup([with_panel](const fw::App& app) -> std::expected<void, std::string> {
        fw::WindowConfig main;
        main.label = "main";
        if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
        if (!with_panel) return {};
        fw::WindowConfig panel;
        panel.label = "float-panel";
        panel.visible = false;
        panel.focusable = false;
        if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
        return {};
      });
    });
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path user_data() { return dir_ / "data" / "pelzan" / "User Data"; }

  fs::path dir_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(SmallCommandsTest, OpenFolderStartsTheFileManagerWithTheFolderAsItsArgument) {
  // A file manager that records its arguments, one per line. A folder name with a quote and
  // a semicolon reaches it as one argument: no shell takes part.
  auto bin = dir_ / "bin";
  fs::create_directories(bin);
  auto out = dir_ / "args.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << out.string() << ".tmp'\nmv '" << out.string()
           << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "a'b;c").c_str(), 1);

  auto r = open_log_dir();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  (void)pelzan::testsupport::wait_until_true([&] { return fs::exists(out); });
  EXPECT_EQ(read(out), (dir_ / "a'b;c" / "pelzan" / "User Data" / "logs").string() + "\n");

  update_shell_command_hooks([&](ShellCommandHooks& h) { h.file_manager = {(dir_ / "missing-program").string()}; });
  EXPECT_EQ(open_models_dir().error(), "Failed to open models directory: No such file or directory");
  EXPECT_EQ(open_log_dir().error(), "Failed to open log directory: No such file or directory");
}

TEST_F(SmallCommandsTest, PathsAndConfigPresence) {
  auto logs = get_log_dir_path();
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(*logs, (user_data() / "logs").string());
  EXPECT_TRUE(fs::is_directory(*logs));
  auto models = get_models_dir_path();
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, (user_data() / "models").string());
  EXPECT_FALSE(config_exists());
  touch(user_data() / "config.json");
  EXPECT_TRUE(config_exists());
}

TEST_F(SmallCommandsTest, CorrectionsMapTheStoreAnswer) {
  struct Case {
    std::expected<std::optional<std::string>, std::string> store;
    bool learn, confirm;
    std::optional<std::string> term;
  };
  const Case cases[] = {
      {std::optional<std::string>("approved"), true, true, "approved"},
      {std::optional<std::string>("pending"), false, false, "pending"},
      {std::optional<std::string>(), false, false, std::nullopt},
  };
  std::vector<bool> confirmed;
  for (const auto& c : cases) {
    update_shell_command_hooks([&](ShellCommandHooks& h) {
      h.add_memory_correction = [&](const std::string& wrong, const std::string& right, bool conf) {
        EXPECT_EQ(wrong, "pelsan");
        EXPECT_EQ(right, "Pelzan");
        confirmed.push_back(conf);
        return c.store;
      };
    });
    EXPECT_EQ(*pelzan_learn("pelsan", "Pelzan"), c.learn);
    EXPECT_EQ(*pelzan_confirm_term("pelsan", "Pelzan"), c.confirm);
    EXPECT_EQ(*pelzan_learn_term("pelsan", "Pelzan"), c.term);
  }
  EXPECT_EQ(confirmed, (std::vector<bool>{false, true, false, false, true, false, false, true, false}));
  update_shell_command_hooks([](ShellCommandHooks& h) {
    h.add_memory_correction = [](const std::string&, const std::string&, bool) {
      return std::expected<std::optional<std::string>, std::string>(std::unexpected(std::string("disk full")));
    };
  });
  EXPECT_EQ(pelzan_learn("ab", "cd").error(), "disk full");
  EXPECT_EQ(pelzan_learn_term("ab", "cd").error(), "disk full");
}

TEST_F(SmallCommandsTest, OnboardingShortcutTestEmitsEveryTime) {
  start();
  EXPECT_TRUE(set_onboarding_shortcut_test(harness_->app(), true));
  EXPECT_TRUE(set_onboarding_shortcut_test(harness_->app(), true));
  auto events = harness_->events_named("pelzan-onboarding-shortcut-test");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.target, fw::EventTarget::window("main"));
    EXPECT_EQ(e.payload, R"({"active":true})");
  }
  EXPECT_FALSE(set_onboarding_shortcut_test(harness_->app(), false));
  EXPECT_EQ(harness_->events_named("pelzan-onboarding-shortcut-test").back().payload, R"({"active":false})");
}

TEST_F(SmallCommandsTest, UpdateNotificationFollowsThePreference) {
  start();
  auto shown = pelzan_notify_update(harness_->app(), "Pelzan 0.3", "ready");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(*shown);
  auto list = harness_->backend().notifications_shown();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Pelzan 0.3");
  EXPECT_EQ(list[0].body, std::optional<std::string>("ready"));

  harness_->backend().fail_next("", "notify", "no notification daemon");
  EXPECT_EQ(pelzan_notify_update(harness_->app(), "a", "b").error(), "no notification daemon");

  ASSERT_TRUE(config::init_app_data_dir());
  auto prefs = settings::load_settings();
  prefs.notify_update_available = false;
  ASSERT_TRUE(settings::save_settings(prefs));
  EXPECT_FALSE(*pelzan_notify_update(harness_->app(), "a", "b"));
  EXPECT_EQ(harness_->backend().notifications_shown().size(), 1u);
}

TEST_F(SmallCommandsTest, AgentCardFocusesThePanel) {
  start();
  ASSERT_TRUE(harness_->app().get_window("float-panel")->show_without_focus());
  ASSERT_TRUE(pelzan_agent_card_open(harness_->app()));
  auto panel = harness_->window("float-panel");
  EXPECT_TRUE(panel->focusable);
  EXPECT_TRUE(panel->focused);
  harness_->backend().fail_next("float-panel", "set_focus", "refused");
  EXPECT_EQ(pelzan_agent_card_open(harness_->app()).error(), "refused");
}

TEST_F(SmallCommandsTest, AgentCardWithoutPanelIsNoError) {
  start(false);
  EXPECT_TRUE(pelzan_agent_card_open(harness_->app()));
  pelzan_agent_card_close(harness_->app());
}

TEST_F(SmallCommandsTest, ClosingTheAgentCardMakesThePanelNotFocusable) {
  start();
  ASSERT_TRUE(pelzan_agent_card_open(harness_->app()));
  ASSERT_TRUE(harness_->window("float-panel")->focusable);
  pelzan_agent_card_close(harness_->app());
  EXPECT_FALSE(harness_->window("float-panel")->focusable);
  harness_->backend().fail_next("float-panel", "set_focusable", "refused");
  pelzan_agent_card_close(harness_->app());  // a failure is ignored
}

class ResetTest : public SmallCommandsTest {
 protected:
  void SetUp() override {
    SmallCommandsTest::SetUp();
    user_ = dir_ / "user";
    app_ = dir_ / "app";
    fs::create_directories(user_ / "models");
    fs::create_directories(app_);
    for (auto n : {"config.json", "config.json.bak", "config.json.bak-2026", "config.json.ba", "float-panel-position.json",
                   "history.db", "history.db-wal", "last_recording.wav", "models/m.gguf", "notes.txt"})
      touch(user_ / n);
    fs::create_directories(user_ / "stats.json");
    touch(dir_ / "outside");
    fs::create_symlink(dir_ / "outside", user_ / "history.json");
    for (auto n : {"pelzan-settings.json", "pelzan-memory.json", "pelzan-connector-secrets.json", "keep.json"})
      touch(app_ / n);
    update_shell_command_hooks([this](ShellCommandHooks& h) {
      h.close_databases = [this]() -> std::expected<void, std::string> {
        calls_.push_back("close");
        return {};
      };
      h.reopen_databases = [this] { calls_.push_back("reopen"); };
      h.clear_connector_secrets = [this] { calls_.push_back("secrets"); };
    });
    start();
  }
  fs::path user_, app_;
  std::vector<std::string> calls_;
};

TEST_F(ResetTest, RemovesTheListedFilesClearsSecretsAndRestarts) {
  auto r = reset_app_data(harness_->app(), user_, app_);
  ASSERT_TRUE(r) << r.error();
  for (auto n : {"config.json", "config.json.bak", "config.json.bak-2026", "float-panel-position.json", "history.db",
                 "history.db-wal", "last_recording.wav"})
    EXPECT_FALSE(fs::exists(user_ / n)) << n;
  for (auto n : {"config.json.ba", "models/m.gguf", "notes.txt", "stats.json"}) EXPECT_TRUE(fs::exists(user_ / n)) << n;
  EXPECT_TRUE(fs::is_symlink(user_ / "history.json"));
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(fs::exists(app_ / "keep.json"));
  EXPECT_FALSE(fs::exists(app_ / "pelzan-settings.json"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"close", "secrets"}));
  ASSERT_TRUE(harness_->wait_exit());
  EXPECT_TRUE(harness_->restarted());
}

TEST_F(ResetTest, AFileStillOpenStopsTheResetHalfWay) {
  // The sorted list: app/pelzan-connector-secrets.json, app/pelzan-memory.json,
  // app/pelzan-settings.json, user/config.json, …, user/history.db, user/history.db-wal, ….
  const int fd = ::open((user_ / "history.db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = reset_app_data(harness_->app(), user_, app_);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (user_ / "history.db").string() + ": Device or resource busy");
  EXPECT_FALSE(fs::exists(app_ / "pelzan-settings.json"));
  EXPECT_FALSE(fs::exists(user_ / "config.json.bak-2026"));
  for (auto n : {"history.db", "history.db-wal", "last_recording.wav"}) EXPECT_TRUE(fs::exists(user_ / n)) << n;
  EXPECT_EQ(calls_, (std::vector<std::string>{"close", "reopen"}));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->running());
  EXPECT_FALSE(harness_->restarted());
}

TEST_F(ResetTest, AStoreThatCannotCloseStopsBeforeAnythingIsRemoved) {
  update_shell_command_hooks([](ShellCommandHooks& h) {
    h.close_databases = []() -> std::expected<void, std::string> { return std::unexpected(std::string("history busy")); };
  });
  EXPECT_EQ(reset_app_data(harness_->app(), user_, app_).error(), "history busy");
  EXPECT_TRUE(fs::exists(app_ / "pelzan-settings.json"));
  EXPECT_TRUE(fs::exists(user_ / "config.json"));
  EXPECT_FALSE(harness_->restarted());
}

}  // namespace
}  // namespace pelzan::app
