// The shell on the headless back end: setup, the two start-up threads on the fake clock, the
// tray, run events and the exit path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/entry.hpp"
#include "app/panel_position.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "config/services.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/testing/harness.hpp"
#include "support/wait.hpp"

namespace pelzan::app {
namespace {

namespace fw = framework;
using fw::testing::Harness;
using namespace std::chrono_literals;

// A stand-in for the model manager: loaded keys, what an idle pass unloads, and its release.
struct FakeManager final : config::SpeechModelManager {
  std::vector<std::string> loaded;
  std::vector<std::string> idle;
  std::vector<std::uint64_t> timeouts;
  std::mutex m;
  std::size_t passes() {
    std::lock_guard l(m);
    return timeouts.size();
  }
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  ~FakeManager() override { *released = true; }
  void cleanup_unused_models() override {}
};

struct Probe {
  std::mutex m;
  std::atomic<int> preload_capture{0};
  std::atomic<int> preload_model{0};
  std::atomic<bool> recording{false};
  std::atomic<int> restored_audio{0};
  std::vector<std::string> deep_links;
  std::vector<std::string> released_claims;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelzan-app-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A test ends with the start-up thread done or parked on the fake clock, never half-way
    // through a step: a detached thread still logging while the process ends meets destroyed
    // statics.
    if (harness_ && harness_->running() && harness_->events_named("models-preloaded").empty()) {
      EXPECT_TRUE(harness_->clock().await_waiters(2)) << "a shell thread is still at work";
    }
    harness_.reset();
    std::filesystem::remove_all(dir_);
  }

  ShellHooks hooks() {
    ShellHooks h;
    auto p = probe_;
    h.recorder_is_recording = [p] { return p->recording.load(); };
    h.restore_muted_audio = [p] { ++p->restored_audio; };
    h.preload_audio_capture = [p](const fw::App&) -> std::expected<void, std::string> {
      ++p->preload_capture;
      return std::unexpected(std::string("no microphone"));
    };
    h.loaded_model_keys = [](config::ModelManagerSlot& slot) { return dynamic_cast<FakeManager&>(*slot).loaded; };
    h.unload_idle_models = [](config::ModelManagerSlot& slot, std::uint64_t timeout) {
      auto& fake = dynamic_cast<FakeManager&>(*slot);
      std::lock_guard l(fake.m);
      fake.timeouts.push_back(timeout);
      return std::exchange(fake.idle, {});
    };
    h.preload_global_asr_model = [p](ModelSlot&, const fw::App&) -> std::expected<std::string, std::string> {
      ++p->preload_model;
      return std::unexpected(std::string("model file missing"));
    };
    h.handle_login_deep_link = [p](const fw::App&, const std::string& url) {
      std::lock_guard l(p->m);
      p->deep_links.push_back(url);
    };
    h.release_web_mic_claim = [p](const fw::App&, std::string_view label) {
      std::lock_guard l(p->m);
      p->released_claims.emplace_back(label);
    };
    h.webview_dir = dir_ / "WebView";
    return h;
  }

  // Starts the application with the shell's states, plugins, setup and run-event handler.
  void start(bool autostart = false, std::uint64_t idle_timeout = 300) {
    auto cfg = config::default_app_config();
    cfg.asr_idle_timeout_seconds = idle_timeout;
    auto manager = std::make_unique<FakeManager>();
    manager_ = manager.get();
    released_ = manager->released;
    services_ = std::make_shared<config::AppServices>(
        config::make_app_services(config::make_config_handle(cfg), std::move(manager)));
    state_ = std::make_shared<AppState>();
    auto h = hooks();
    fw::testing::HarnessOptions options;
    options.headless.monitors = monitors_;
    options.on_run_event = [h](const fw::App& app, const fw::RunEvent& e) { handle_run_event(app, e, h); };
    auto started = Harness::start(
        [&, h](fw::Builder& b) {
          b.manage(state_);
          b.manage(services_);
          b.manage(std::make_shared<PerformanceState>());
          b.manage(std::make_shared<LlmPerformanceState>());
          b.plugin(fw::deep_link(fw::DeepLinkOptions{{"pelzan"}}));
          b.on_menu_event(handle_app_menu_event);
          b.on_window_event([h](const fw::Window& w, const fw::WindowEvent& e) { handle_window_event(w, e, h); });
          b.setup([autostart, h](const fw::App& app) { return setup_app(app, autostart, h); });
        },
        std::move(options));
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
    ASSERT_TRUE(harness_->flush());
  }

  // The two shell threads wait on the fake clock once they reached their sleeps.
  void await_threads(int n = 2) { ASSERT_TRUE(harness_->clock().await_waiters(n)); }

  std::filesystem::path dir_;
  std::vector<fw::Monitor> monitors_;  // empty: the headless back end's one monitor
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<config::AppServices> services_;
  std::shared_ptr<AppState> state_;
  FakeManager* manager_ = nullptr;
  std::shared_ptr<std::atomic<bool>> released_;
  std::unique_ptr<Harness> harness_;
};

TEST(CommandLine, ChoosesTheModeByTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    bool tool_server;
    bool autostart;
  };
  const Case cases[] = {
      {{"pelzan"}, false, false},
      {{"pelzan", "mcp"}, true, false},
      {{"pelzan", "--mcp"}, true, false},
      {{"pelzan", "MCP"}, false, false},
      {{"pelzan", "mcp2"}, false, false},
      {{"pelzan", "x", "mcp"}, false, false},
      {{"pelzan", "--autostart"}, false, true},
      {{"pelzan", "a", "b", "--autostart"}, false, true},
      {{"--autostart"}, false, true},
      {{"pelzan", "mcp", "--autostart"}, true, true},
  };
  for (const auto& c : cases) {
    auto cl = parse_command_line(c.args);
    EXPECT_EQ(cl.tool_server, c.tool_server) << c.args.back();
    EXPECT_EQ(cl.autostart, c.autostart) << c.args.back();
  }
}

TEST(RunMain, ToolServerModeAnswersItsExitCodes) {
  RunOptions options;
  options.backend = [] () -> std::shared_ptr<fw::Backend> { ADD_FAILURE() << "window mode started"; return nullptr; };
  options.tool_server = []() -> std::expected<void, std::string> { return std::unexpected(std::string("stdin closed badly")); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main({"pelzan", "--mcp"}, options), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pelzan mcp error: stdin closed badly\n");
  options.tool_server = []() -> std::expected<void, std::string> { return {}; };
  EXPECT_EQ(run_main({"pelzan", "mcp"}, options), 0);
}

TEST_F(ShellTest, SetupCreatesHiddenWindowsTrayAndWebViewFolder) {
  start(/*autostart=*/true);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "WebView"));
  auto main = harness_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->size, (fw::PhysicalSize{1200, 820}));
  ASSERT_TRUE(main->min_size);
  EXPECT_EQ(*main->min_size, (fw::PhysicalSize{880, 620}));
  EXPECT_FALSE(main->decorations);
  EXPECT_EQ(main->background_color, fw::Color::transparent());
  auto panel = harness_->window("float-panel");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->size, (fw::PhysicalSize{480, 40}));
  EXPECT_TRUE(panel->always_on_top);
  EXPECT_TRUE(panel->skip_taskbar);
  EXPECT_FALSE(panel->focusable);
  EXPECT_FALSE(panel->visible);

  // An autostart launch keeps the main window hidden after its page loaded.
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_FALSE(harness_->window("main")->visible);

  auto tray = harness_->backend().tray("main");
  ASSERT_TRUE(tray && tray->menu);
  EXPECT_FALSE(tray->show_menu_on_left_click);
  const auto& entries = tray->menu->entries();
  ASSERT_EQ(entries.size(), 6u);
  const char* ids[] = {"show", "skills", "settings", "hide", nullptr, "quit"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!ids[i]) {
      EXPECT_TRUE(std::holds_alternative<fw::MenuSeparator>(entries[i]));
      continue;
    }
    EXPECT_EQ(std::get<fw::MenuItem>(entries[i]).id, ids[i]);
  }
  EXPECT_EQ(tray->menu->item("skills")->text, "Skills\u2026");
  EXPECT_EQ(tray->menu->item("settings")->text, "设置\u2026");
}

fw::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t bar = 0,
                    double scale = 1.0, bool primary = true) {
  return fw::Monitor{"m", fw::Rect{{x, y}, {w, h}}, fw::Rect{{x, y}, {w, h - bar}}, scale, primary};
}

// The main window's first size fits its monitor's work area with room to spare all round (an
// undecorated window the size of its monitor is taken for a fullscreen one), centred on it.
TEST(MainWindowPlacement, FitsTheWorkAreaAndIsCentredOnIt) {
  struct Case {
    const char* name;
    fw::Monitor monitor;
    MainWindowPlacement expected;
  };
  const Case cases[] = {
      {"1920x1080 with a bar", monitor(0, 0, 1920, 1080, 40), {{1200, 820}, {880, 620}, {360, 110}}},
      {"1440x900", monitor(0, 0, 1440, 900), {{1200, 820}, {880, 620}, {120, 40}}},
      {"1024x768, nothing else on it", monitor(0, 0, 1024, 768), {{976, 720}, {880, 620}, {24, 24}}},
      {"1024x768 with a 28-pixel panel", monitor(0, 0, 1024, 768, 28), {{976, 692}, {880, 620}, {24, 24}}},
      {"800x600: the minimum shrinks too", monitor(0, 0, 800, 600), {{752, 552}, {752, 552}, {24, 24}}},
      {"a second monitor right of the first", monitor(1920, 0, 1024, 768), {{976, 720}, {880, 620}, {1944, 24}}},
      {"scale 2", monitor(0, 0, 2560, 1600, 0, 2.0), {{1200, 752}, {880, 620}, {80, 48}}},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_placement(c.monitor), c.expected) << c.name;
}

// On a small desktop the main window opens within the work area of the monitor the floating
// panel stands on (here the second one, where the panel was saved).
TEST_F(ShellTest, TheMainWindowOpensWithinThePanelsMonitor) {
  monitors_ = {monitor(0, 0, 1920, 1080, 40), monitor(1920, 0, 1024, 768, 0, 1.0, false)};
  ASSERT_TRUE(store_float_panel_position({2200, 700}));
  start(/*autostart=*/true);
  auto main = harness_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->size, (fw::PhysicalSize{976, 720}));
  EXPECT_EQ(main->position, (fw::PhysicalPosition{1944, 24}));
  ASSERT_TRUE(main->min_size);
  EXPECT_EQ(*main->min_size, (fw::PhysicalSize{880, 620}));
}

TEST_F(ShellTest, NormalLaunchShowsMainOncePageLoaded) {
  start();
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->visible);
  EXPECT_TRUE(harness_->window("main")->focused);
}

TEST_F(ShellTest, AsyncInitStartsAtOnceWhenAppReadyCameFirst) {
  start();
  // app-ready may arrive before the thread waits: it stays in the channel.
  ASSERT_TRUE(harness_->page("main").emit("app-ready"));
  EXPECT_TRUE(harness_->wait_for_event("models-preloaded"));
  // The preload ran although capture and model failed, without virtual time passing.
  EXPECT_EQ(probe_->preload_capture, 1);
  EXPECT_EQ(probe_->preload_model, 1);
}

TEST_F(ShellTest, AsyncInitWaitsForLateAppReadyOrFiveSeconds) {
  start();
  await_threads();
  harness_->clock().advance(2s);
  ASSERT_TRUE(harness_->page("main").emit("app-ready"));
  EXPECT_TRUE(harness_->wait_for_event("models-preloaded"));
  EXPECT_EQ(probe_->preload_capture, 1);
}

TEST_F(ShellTest, AsyncInitGivesUpWaitingAfterFiveSeconds) {
  start();
  await_threads();
  harness_->clock().advance(4999ms);
  await_threads();  // both threads still wait
  EXPECT_EQ(probe_->preload_capture, 0);
  harness_->clock().advance(1ms);
  EXPECT_TRUE(harness_->wait_for_event("models-preloaded"));
  EXPECT_EQ(probe_->preload_capture, 1);
}

TEST_F(ShellTest, IdleCheckerEmitsUnloadedKeysEveryMinute) {
  start();
  manager_->loaded = {"a", "b"};
  manager_->idle = {"b", "a"};
  await_threads();
  harness_->clock().advance(5s);  // AsyncInit gives up waiting and ends
  ASSERT_TRUE(harness_->wait_for_event("models-preloaded"));
  await_threads(1);
  harness_->clock().advance(55s);
  ASSERT_TRUE(harness_->wait_for_event("asr-models-unloaded"));
  auto events = harness_->events_named("asr-models-unloaded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload), nlohmann::json({"b", "a"}));

  // A pass that unloads nothing emits nothing.
  await_threads(1);
  harness_->clock().advance(60s);
  ASSERT_TRUE(pelzan::testsupport::wait_until_true([&] { return manager_->passes() >= 2; }));
  ASSERT_TRUE(harness_->flush());
  std::lock_guard l(manager_->m);
  EXPECT_EQ(harness_->events_named("asr-models-unloaded").size(), 1u);
  EXPECT_EQ(manager_->timeouts, (std::vector<std::uint64_t>{300, 300}));
}

TEST_F(ShellTest, IdleTimeoutZeroSwitchesUnloadingOff) {
  start(false, 0);
  manager_->idle = {"a"};
  await_threads();
  harness_->clock().advance(5s);
  ASSERT_TRUE(harness_->wait_for_event("models-preloaded"));
  await_threads(1);
  harness_->clock().advance(55s);
  await_threads(1);
  harness_->clock().advance(60s);
  await_threads(1);
  EXPECT_TRUE(manager_->timeouts.empty());
  EXPECT_TRUE(harness_->events_named("asr-models-unloaded").empty());
}

TEST_F(ShellTest, QuitWhileRecordingBringsMainForwardOnRecorder) {
  start(true);
  await_threads();
  probe_->recording = true;
  ASSERT_TRUE(harness_->click_tray_menu("quit"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->running());
  EXPECT_TRUE(harness_->window("main")->visible);
  auto nav = harness_->events_named("navigate-to");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].payload, "\"recorder\"");
  EXPECT_FALSE(*released_);

  // A framework exit request without a code is refused too; one with a code is not.
  ASSERT_TRUE(harness_->request_exit());
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->running());
  ASSERT_TRUE(harness_->request_exit(3));
  EXPECT_EQ(harness_->wait_exit(), 3);
  EXPECT_EQ(probe_->restored_audio, 1);
}

TEST_F(ShellTest, QuitReleasesModelsAndExitsWithZero) {
  start();
  await_threads();
  harness_->clock().advance(5s);
  ASSERT_TRUE(harness_->wait_for_event("models-preloaded"));
  ASSERT_TRUE(harness_->click_tray_menu("quit"));
  EXPECT_EQ(harness_->wait_exit(), 0);
  EXPECT_TRUE(*released_);
  EXPECT_EQ(**services_->model_manager->lock(), nullptr);
  EXPECT_EQ(probe_->restored_audio, 1);
}

TEST_F(ShellTest, CloseHidesToTrayAndTrayClickToggles) {
  start();
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  ASSERT_TRUE(harness_->window("main")->visible);
  ASSERT_TRUE(harness_->request_close("main"));
  ASSERT_TRUE(harness_->flush());
  ASSERT_TRUE(harness_->window("main"));
  EXPECT_FALSE(harness_->window("main")->visible);

  ASSERT_TRUE(harness_->click_tray());
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->visible);
  ASSERT_TRUE(harness_->click_tray());
  ASSERT_TRUE(harness_->flush());
  EXPECT_FALSE(harness_->window("main")->visible);

  // A right click or a press does nothing; a minimised window is restored.
  ASSERT_TRUE(harness_->click_tray(fw::TrayIconEvent::Button::Right));
  ASSERT_TRUE(harness_->click_tray(fw::TrayIconEvent::Button::Left, fw::TrayIconEvent::ButtonState::Down));
  ASSERT_TRUE(harness_->flush());
  EXPECT_FALSE(harness_->window("main")->visible);
  ASSERT_TRUE(harness_->app().get_window("main")->show());
  ASSERT_TRUE(harness_->app().get_window("main")->minimize());
  ASSERT_TRUE(harness_->click_tray());
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->visible);
  EXPECT_FALSE(harness_->window("main")->minimized);
}

// A desktop that shows no tray icon (no status-notifier host, no XEmbed tray): a hidden main
// window would have no way back and the program no way out, so the close button quits through
// the quit path, which a running recording still refuses.
TEST_F(ShellTest, WithoutAShownTrayIconClosingTheMainWindowQuits) {
  start();
  await_threads();
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  harness_->backend().set_tray_host("main", false);
  ASSERT_EQ(tray_icon_shown(harness_->app()), false);

  probe_->recording = true;
  ASSERT_TRUE(harness_->request_close("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->running());
  EXPECT_TRUE(harness_->window("main")->visible);
  auto nav = harness_->events_named("navigate-to");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].payload, "\"recorder\"");
  EXPECT_FALSE(*released_);

  probe_->recording = false;
  ASSERT_TRUE(harness_->request_close("main"));
  EXPECT_EQ(harness_->wait_exit(), 0);
  EXPECT_TRUE(*released_);
  EXPECT_EQ(probe_->restored_audio, 1);
}

// The tray that takes the icon may start after the program (a panel started later): the close
// button asks each time.
TEST_F(ShellTest, ATrayThatAppearsLaterTakesTheCloseButtonBackToHiding) {
  start();
  harness_->backend().set_tray_host("main", false);
  EXPECT_EQ(tray_icon_shown(harness_->app()), false);
  harness_->backend().set_tray_host("main", true);
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  ASSERT_TRUE(harness_->request_close("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->running());
  EXPECT_FALSE(harness_->window("main")->visible);
}

// A login-item start keeps every window hidden behind the tray icon; with no icon shown the main
// window comes up once its page has loaded, and a later reload of the page leaves it as it is.
TEST_F(ShellTest, ALoginItemStartWithoutAShownTrayIconShowsTheMainWindowOnce) {
  start(/*autostart=*/true);
  harness_->backend().set_tray_host("main", false);
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->visible);
  EXPECT_TRUE(harness_->window("main")->focused);
  ASSERT_TRUE(harness_->app().get_window("main")->minimize());
  ASSERT_TRUE(harness_->backend().reload("main"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->minimized);
}

TEST_F(ShellTest, ADestroyedWindowReleasesItsMicrophoneClaim) {
  start();
  ASSERT_TRUE(harness_->request_close("main"));  // hidden, not destroyed
  ASSERT_TRUE(harness_->app().get_window("float-panel")->destroy());
  ASSERT_TRUE(harness_->flush());
  std::lock_guard l(probe_->m);
  EXPECT_EQ(probe_->released_claims, std::vector<std::string>{"float-panel"});
}

TEST_F(ShellTest, UpdateTrayMenuAndSettingsItem) {
  start(true);
  TrayLabels labels = default_tray_labels();
  labels.quit = "Quit Pelzan";
  ASSERT_TRUE(update_tray_menu(harness_->app(), labels));
  EXPECT_EQ(harness_->backend().tray("main")->menu->item("quit")->text, "Quit Pelzan");
  state_->tray->lock().value().get().reset();
  auto r = update_tray_menu(harness_->app(), labels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tray not initialized");
  EXPECT_FALSE(tray_labels_from_json(R"({"show":"a","skills":"b","settings":"c","hide":"d","quit":"e"})"));

  ASSERT_TRUE(harness_->click_tray_menu("settings"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("main")->visible);
  auto nav = harness_->events_named("navigate-to");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].payload, "\"settings\"");
}

TEST_F(ShellTest, DeepLinksOfLaterLaunchReachTheLoginHandler) {
  start(true);
  ASSERT_TRUE(harness_->open_deep_links({"pelzan://login?code=1"}));
  ASSERT_TRUE(harness_->flush());
  {
    std::lock_guard l(probe_->m);
    EXPECT_EQ(probe_->deep_links, (std::vector<std::string>{"pelzan://login?code=1"}));
  }
}

}  // namespace
}  // namespace pelzan::app
