// The updater's commands through the real dispatcher, called as the main window calls them, with
// the update check answered by a scripted server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "dispatch/fixture.hpp"
#include "core/base64.hpp"
#include "support/file_server.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"
#include "updater/state.hpp"
#include "support/wait.hpp"

namespace pelzan::dispatch::testing {
namespace {

class UpdaterDispatchTest : public DispatchTest {
 protected:
  testsupport::ScriptedHttpServer server_{{}, {".*"}};
  EnvVar update_url_{"PELZAN_UPDATE_URL", server_.base() + "/v1/updates/linux/x86_64/0.2.55"};
};

TEST_F(UpdaterDispatchTest, StateCommandsAndTheCheckAnswerThroughTheDispatcher) {
  start();
  auto state = invoke("get_update_state");
  ASSERT_TRUE(state.ok) << state.json;
  EXPECT_EQ(state.json,
            R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})");

  EXPECT_EQ(invoke("increment_remind_count").json, "1");
  EXPECT_EQ(invoke("increment_remind_count").json, "2");
  auto reset = invoke("reset_remind_count");
  ASSERT_TRUE(reset.ok) << reset.json;
  EXPECT_EQ(reset.json, "null");
  EXPECT_EQ(invoke("get_update_state").value()["remindCountToday"], 0);
  EXPECT_TRUE(fs::exists(user_data() / "update_state.json"));

  server_.push(204, "");
  server_.push(200, R"({"version":"0.3.0","notes":"n","url":"https://dl.test/p","signature":"s"})");
  server_.push(404, "no");
  auto none = invoke("check_for_updates_v2", {{"language", "en"}});
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "null");

  auto offer = invoke("check_for_updates_v2", {{"language", "zh-CN"}});
  ASSERT_TRUE(offer.ok) << offer.json;
  EXPECT_EQ(offer.json,
            R"({"version":"0.3.0","currentVersion":"0.2.55","date":"","notes":"n","url":"https://dl.test/p","signature":"s"})");
  EXPECT_EQ(invoke("get_update_state").value()["lastVersionChecked"], "0.3.0");

  auto failed = invoke("check_for_updates_v2", Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "HTTP error from update server: 404 Not Found");
}

TEST_F(UpdaterDispatchTest, AnUnreadableStateFileIsTheCommandsError) {
  write_file(user_data() / "update_state.json", "{}");
  start();
  auto state = invoke("get_update_state");
  EXPECT_FALSE(state.ok);
  EXPECT_TRUE(state.error().starts_with("Failed to parse update state: ")) << state.error();
  EXPECT_EQ(invoke("increment_remind_count").json, "1");
}

// A link to /dev/zero or a FIFO at the state's path: the commands answer at once, the read
// with its cause and a change with its refusal, and the file is left as it is.
TEST_F(UpdaterDispatchTest, AStateFileThatIsNotARegularFileIsLeftAloneAndTheCommandsAnswer) {
  start();
  const fs::path file = user_data() / "update_state.json";
  fs::create_directories(user_data());
  for (const auto make : {+[](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                          +[](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}) {
    fs::remove(file);
    make(file);
    auto state = invoke("get_update_state");
    ASSERT_FALSE(state.ok);
    EXPECT_EQ(state.error(), "Failed to read update state: not a regular file");
    auto changed = invoke("increment_remind_count");
    ASSERT_FALSE(changed.ok);
    EXPECT_TRUE(changed.error().starts_with("Failed to write update state: ")) << changed.error();
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << "the file was written over";
    updater::reset_update_state_file_for_tests();
  }
}

TEST_F(UpdaterDispatchTest, TheDownloadCommandsAnswer) {
  start();
  EXPECT_EQ(invoke("cancel_download_v2").json, "null");
  server_.push(404, "no");
  auto failed = invoke("download_and_install_update_v2", {{"url", server_.base() + "/missing/setup.bin"}, {"signature", "c2ln"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "HTTP error: 404 Not Found");
  EXPECT_TRUE(h().running());
}

// A whole update through the dispatcher: the offer's installer (a script signed with a key made
// here, the application's updater settings holding its public half) downloaded, checked, started,
// and the exit recorded by the harness.
TEST_F(UpdaterDispatchTest, AVerifiedInstallerStartsAndTheApplicationExits) {
  ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "minisign is not installed (scripts/setup)";
  const fs::path keys = root_ / "keys";
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_OUT/args\"\nsleep 2\n";
  write_file(keys / "setup", installer);
  auto minisign = [&](const std::string& args) {
    return std::system(("cd '" + keys.string() + "' && minisign " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(minisign("-G -W -p k.pub -s k.sec"), 0);
  ASSERT_EQ(minisign("-S -W -s k.sec -m setup -x setup.minisig"), 0);
  EnvVar out{"FAKE_OUT", root_.string()};
  testsupport::FileServer files;
  files.serve("/releases/pelzan-setup.bin", testsupport::ServedFile{.body = installer});

  framework::testing::HarnessOptions options;
  options.context.plugin_settings["updater"] = R"({"pubkey":")" + core::base64_encode(read_file(keys / "k.pub")) + "\"}";
  auto dispatcher = Dispatcher::create({.grants = grants_});
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  auto started = Harness::start(
      [&](framework::Builder& b) {
        b.manage(std::make_shared<AppState>());
        b.manage(services_);
        b.invoke_handler(make_invoke_handler(*dispatcher));
      },
      options);
  ASSERT_TRUE(started) << started.error();
  harness_ = std::move(*started);

  auto result = invoke("download_and_install_update_v2",
                       {{"url", files.url("/releases/pelzan-setup.bin")},
                        {"signature", core::base64_encode(read_file(keys / "setup.minisig"))}});
  // The exit is asked for before the command returns: its answer may go down with the program.
  EXPECT_TRUE(result.ok || result.json == "\"the answer was dropped\"") << result.json;
  EXPECT_EQ(h().wait_exit(), 0);
  // The installer runs on beside the exiting program: its arguments land when it gets to them.
  const fs::path args = root_ / "args";
  (void)pelzan::testsupport::wait_until_true([&] { return read_file(args) == "/P\n/UPDATE\n/R\n"; });
  EXPECT_EQ(read_file(args), "/P\n/UPDATE\n/R\n");
}

class ExitModelManager final : public config::SpeechModelManager {
 public:
  explicit ExitModelManager(std::atomic<int>& released) : released_(released) {}
  ~ExitModelManager() override { ++released_; }
  void cleanup_unused_models() override {}

 private:
  std::atomic<int>& released_;
};

TEST_F(UpdaterDispatchTest, ExitAppWithAnEmptyOrABrokenSlotReleasesAndLogsNothingOfTheManager) {
  static testsupport::LogCapture& capture = testsupport::process_log_capture({"pelzan::updater"});
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "empty");
    std::atomic<int> released{0};
    services_ = std::make_shared<AppServices>(config::make_app_services(config::make_config_handle(config::AppConfig{})));
    if (poisoned) {
      *services_->model_manager->lock().value() = std::make_unique<ExitModelManager>(released);
      try {
        auto guard = services_->model_manager->lock().value();
        throw std::runtime_error("a holder failed");
      } catch (const std::runtime_error&) {
      }
      ASSERT_FALSE(services_->model_manager->lock());
    }
    start();
    testsupport::LogLines lines(capture, "pelzan::updater");
    EXPECT_EQ(invoke("exit_app").json, "null");
    EXPECT_EQ(h().wait_exit(), 0);
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"Exiting application for update installation...",
                                                     "[ExitApp] 所有资源清理完成，退出应用"}));
    EXPECT_EQ(released.load(), 0);
    harness_.reset();
  }
}

}  // namespace
}  // namespace pelzan::dispatch::testing
