// Managed state, the build, run events and the exit path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "framework/fatal.hpp"
#include "framework/plugins/process.hpp"
#include "framework/testing/harness.hpp"

namespace pelzan::framework::testing {
namespace {

struct AppState {
  int value = 7;
};
struct Services {};

Harness::Configure with_main_window(std::function<void(Builder&)> more = {}) {
  return [more](Builder& b) {
    b.setup([](const App& app) -> std::expected<void, std::string> {
      WindowConfig c;
      c.label = "main";
      auto w = app.create_window(c);
      if (!w) return std::unexpected(w.error());
      return {};
    });
    if (more) more(b);
  };
}

TEST(ManagedState, IsFoundByTypeAndMissingStatesAreEmpty) {
  auto h = Harness::start([](Builder& b) { b.manage(std::make_shared<AppState>()); });
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  ASSERT_TRUE(app.try_state<AppState>());
  EXPECT_EQ(app.state<AppState>()->value, 7);
  EXPECT_EQ(app.try_state<Services>(), nullptr);
  app.manage(std::make_shared<Services>());
  EXPECT_NE(app.try_state<Services>(), nullptr);
}

TEST(ManagedStateDeathTest, ASecondRegistrationOfATypeIsFatal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        Builder b(make_headless_backend());
        b.manage(std::make_shared<AppState>());
        b.manage(std::make_shared<AppState>());
      },
      "already managed");
  EXPECT_DEATH(
      {
        auto h = Harness::start([](Builder& b) { b.manage(std::make_shared<AppState>()); });
        if (h) (*h)->app().manage(std::make_shared<AppState>());
      },
      "already managed");
}

TEST(Build, FailsWithTheSetupErrorOrThePluginThatFailed) {
  auto setup_fails = Harness::start([](Builder& b) {
    b.setup([](const App&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("Failed to create WebView directory: denied"));
    });
  });
  ASSERT_FALSE(setup_fails);
  EXPECT_EQ(setup_fails.error(), "Failed to create WebView directory: denied");

  std::vector<std::string> order;
  auto plugin_fails = Harness::start([&](Builder& b) {
    b.plugin(make_plugin({"first", [&](const App&) -> std::expected<void, std::string> {
                            order.push_back("first");
                            return {};
                          }}));
    b.plugin(make_plugin({"second", [&](const App&) -> std::expected<void, std::string> {
                            order.push_back("second");
                            return std::unexpected(std::string("no device"));
                          }}));
    b.setup([&](const App&) -> std::expected<void, std::string> {
      order.push_back("setup");
      return {};
    });
  });
  ASSERT_FALSE(plugin_fails);
  EXPECT_EQ(plugin_fails.error(), "plugin second failed to set up: no device");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));

  Builder no_identifier(make_headless_backend());
  auto built = no_identifier.build(Context{});
  ASSERT_FALSE(built);
}

TEST(RunEvents, ExitRequestedWithoutACodeCanBePreventedAndAnExitWithACodePasses) {
  HarnessOptions options;
  options.on_run_event = [](const App&, const RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ExitRequested && !e.code()) e.prevent();  // like a running recorder
  };
  auto h = Harness::start(with_main_window(), std::move(options));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;

  ASSERT_TRUE(harness.request_exit());
  ASSERT_TRUE(harness.flush());
  EXPECT_TRUE(harness.running());
  EXPECT_TRUE(harness.window("main"));

  harness.app().exit(3);
  ASSERT_EQ(harness.wait_exit(), 3);
  auto runs = harness.run_events();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].kind, RunEvent::Kind::Ready);
  EXPECT_EQ(runs[1].kind, RunEvent::Kind::ExitRequested);
  EXPECT_FALSE(runs[1].code);
  EXPECT_TRUE(runs[1].prevented);
  EXPECT_EQ(runs[2].kind, RunEvent::Kind::ExitRequested);
  EXPECT_EQ(runs[2].code, 3);
  EXPECT_FALSE(runs[2].prevented);
  EXPECT_EQ(runs[3].kind, RunEvent::Kind::Exit);
  EXPECT_FALSE(harness.window("main"));  // windows go before Exit
}

TEST(RunEvents, TheSystemsExitRequestEndsTheLoopWithCodeZeroWhenNotPrevented) {
  auto h = Harness::start(with_main_window());
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE((*h)->request_exit(std::nullopt));
  EXPECT_EQ((*h)->wait_exit(), 0);
}

TEST(RunEvents, ARestartFromAPageEndsTheLoopAndRunsTheProgramAgain) {
  HarnessOptions options;
  options.args = {"/usr/bin/pelzan", "--autostart"};
  auto h = Harness::start(with_main_window([](Builder& b) { b.plugin(process_plugin()); }), std::move(options));
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE((*h)->invoke("plugin:process|restart").ok);
  EXPECT_EQ((*h)->wait_exit(), 0);
  EXPECT_EQ((*h)->restarted(), (std::vector<std::string>{"/usr/bin/pelzan", "--autostart"}));
  auto runs = (*h)->run_events();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().kind, RunEvent::Kind::Exit);  // a restart is not an exit request
}

TEST(Windows, ACloseRequestCanBePreventedAndTheLastWindowGoneAsksToExit) {
  std::vector<std::string> seen;
  std::mutex m;
  auto h = Harness::start(with_main_window([&](Builder& b) {
    b.on_window_event([&](const Window& w, const WindowEvent& e) {
      std::lock_guard g(m);
      if (e.kind() == WindowEvent::Kind::Destroyed) seen.push_back("destroyed " + w.label());
    });
    b.setup([](const App& app) -> std::expected<void, std::string> {
      WindowConfig c;
      c.label = "main";
      auto w = app.create_window(c);
      if (!w) return std::unexpected(w.error());
      // Closing the main window hides it.
      w->on_window_event([w = *w](const WindowEvent& e) {
        if (e.kind() == WindowEvent::Kind::CloseRequested) {
          e.prevent_close();
          (void)w.hide();
        }
      });
      c.label = "float-panel";
      if (auto p = app.create_window(c); !p) return std::unexpected(p.error());
      return {};
    });
  }));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;

  ASSERT_TRUE(harness.request_close("main"));
  ASSERT_TRUE(harness.flush());
  auto main = harness.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);

  ASSERT_TRUE(harness.request_close("float-panel"));
  ASSERT_TRUE(harness.flush());
  EXPECT_FALSE(harness.window("float-panel"));
  EXPECT_TRUE(harness.running());
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"destroyed float-panel"}));
  }

  ASSERT_TRUE(harness.app().get_window("main")->destroy());
  EXPECT_EQ(harness.wait_exit(), 0);
  auto runs = harness.run_events();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[1].kind, RunEvent::Kind::ExitRequested);
  EXPECT_FALSE(runs[1].code);
}

TEST(Loop, WorkPostedToTheMainThreadRunsThereAndWindowCallsFromOtherThreadsWait) {
  auto h = Harness::start(with_main_window());
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  EXPECT_FALSE(app.on_main_thread());
  std::promise<bool> on_main;
  ASSERT_TRUE(app.run_on_main_thread([&] { on_main.set_value(app.on_main_thread()); }));
  EXPECT_TRUE(on_main.get_future().get());

  // From a worker thread: the operation runs on the loop thread and its answer comes back.
  auto done = std::async(std::launch::async, [app] {
    auto w = app.get_window("main");
    return w && w->hide().has_value() && !*w->is_visible();
  });
  EXPECT_TRUE(done.get());
}

TEST(Loop, ACallThatTheEndingLoopNeverRanAnswersThatTheLoopEnded) {
  // While the loop thread is busy with the exit, a worker's call is queued behind it; the loop
  // then ends without running it.
  auto answer = std::make_shared<std::promise<std::expected<Window, std::string>>>();
  auto answered = answer->get_future();
  HarnessOptions options;
  options.on_run_event = [answer](const App& app, const RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Exit) return;
    std::thread([app, answer] {
      WindowConfig late;
      late.label = "late";
      answer->set_value(app.create_window(late));
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto h = Harness::start(with_main_window(), std::move(options));
  ASSERT_TRUE(h) << h.error();
  (*h)->app().exit(0);
  EXPECT_EQ((*h)->wait_exit(), 0);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the caller was left waiting";
  auto result = answered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the event loop has ended");
}

TEST(Paths, AppDataDirIsTheDataHomeAndTheIdentifier) {
  const auto dir = std::filesystem::temp_directory_path() / "pelzan-fw-paths";
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  HarnessOptions options;
  options.context.identifier = "app.pelzan.test";
  auto h = Harness::start({}, std::move(options));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ((*h)->app().app_data_dir().value(), dir / "app.pelzan.test");
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ((*h)->app().app_data_dir().value(), std::filesystem::path(home) / ".local/share/app.pelzan.test");
  }
}

}  // namespace
}  // namespace pelzan::framework::testing
