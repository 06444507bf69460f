// The floating panel on the headless back end: the payload, show and hide with the show
// counter on the fake clock, the onboarding mirror, the review card's hold on hides, the
// anchor probe's budget and the two position commands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/float_panel.hpp"
#include "app/state.hpp"
#include "framework/testing/harness.hpp"
#include "support/env.hpp"

namespace pelzan::app {
namespace {

namespace fw = framework;
using fw::testing::Harness;
using namespace std::chrono_literals;

fw::Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary) {
  fw::Monitor m;
  m.name = std::move(name);
  m.area = fw::Rect{{x, y}, {w, h}};
  m.work_area = fw::Rect{{x, y}, {w, h - 40}};
  m.primary = primary;
  return m;
}

class FloatPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_float_panel_for_tests();
  }
  void TearDown() override {
    harness_.reset();
    reset_float_panel_for_tests();
    std::filesystem::remove_all(dir_);
  }

  void start(std::vector<fw::Monitor> monitors = {}, bool with_panel = true) {
    fw::testing::HarnessOptions options;
    options.headless.monitors = std::move(monitors);
    auto state = state_;
    auto started = Harness::start(
        [state, with_panel](fw::Builder& b) {
          b.manage(state);
          b.setup([with_panel](const fw::App& app) -> std::expected<void, std::string> {
            fw::WindowConfig main;
            main.label = "main";
            main.visible = false;
            if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
            if (!with_panel) return {};
            fw::WindowConfig panel;
            panel.label = "float-panel";
            panel.url = "float.html";
            panel.inner_size = {480, 40};
            panel.visible = false;
            if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
            return {};
          });
        },
        std::move(options));
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }

  fw::App app() { return harness_->app(); }
  bool flag() { return **state_->float_panel_visible->lock(); }
  std::vector<std::string> panel_ops() { return harness_->window("float-panel")->ops; }
  static FloatPanelState state(std::string status) {
    FloatPanelState s;
    s.visible = true;
    s.status = std::move(status);
    return s;
  }
  // Runs a hide on a thread of its own and waits until it sleeps on the fake clock.
  std::future<std::expected<void, std::string>> hide_async(std::optional<std::string> reason) {
    auto a = app();
    auto f = std::async(std::launch::async, [a, reason] { return hide_float_panel(a, reason); });
    EXPECT_TRUE(harness_->clock().await_waiters(1));
    return f;
  }

  std::filesystem::path dir_ = testsupport::make_temp_dir("float");
  testsupport::EnvVar data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testsupport::EnvVar runtime_dir_{"XDG_RUNTIME_DIR", dir_.string()};
  testsupport::EnvVar home_{"HOME", dir_.string()};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<Harness> harness_;
};

TEST_F(FloatPanelTest, PayloadCarriesAllFourteenKeysInOrder) {
  FloatPanelState s = state("transcribing");
  EXPECT_EQ(float_panel_state_json(s),
            R"({"visible":true,"status":"transcribing","sceneName":null,"text":null,"modelId":null,"device":null,)"
            R"("audioDuration":null,"isTranscribing":null,"llmModelId":null,"hasLlmProfile":null,"textLen":null,)"
            R"("skipLlm":null,"segmentTranscribe":null,"session":null})");
  s.audio_duration = 1.5;
  s.text_len = 4294967295u;
  s.session = 18446744073709551615ull;
  auto back = float_panel_state_from_json(float_panel_state_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->audio_duration, 1.5);
  EXPECT_EQ(back->text_len, 4294967295u);
  EXPECT_EQ(back->session, 18446744073709551615ull);
}

TEST_F(FloatPanelTest, ReaderRefusesBadStates) {
  struct Case {
    const char* json;
    const char* error_part;
  } cases[] = {
      {R"({"visible":true})", "missing field `status`"},
      {R"({"status":"recording"})", "missing field `visible`"},
      {R"({"visible":true,"status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"visible":true,"status":"a","textLen":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"visible":true,"status":"a","textLen":4294967296})", "expected u32"},
      {R"({"visible":true,"status":"a","session":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"("recording")", "FloatPanelState"},
  };
  for (const auto& c : cases) {
    auto r = float_panel_state_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " → " << r.error();
  }
  auto ok = float_panel_state_from_json(R"({"visible":true,"status":"a","unknown":3,"text":null,"audioDuration":2})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->text);
  EXPECT_EQ(ok->audio_duration, 2.0);
}

TEST_F(FloatPanelTest, FirstShowPlacesAtTheDefaultSpotWithoutFocus) {
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  EXPECT_EQ(float_panel_show_generation(), 1u);
  auto w = harness_->window("float-panel");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  // Headless monitor: 1920 x 1080 with a 40-pixel bar; centred in the work area, lower edge on it.
  EXPECT_EQ(w->position, (fw::PhysicalPosition{720, 1040 - 76}));
  EXPECT_EQ(w->size, (fw::PhysicalSize{480, 76}));
  EXPECT_TRUE(flag());
  auto updates = harness_->events_named("float-panel-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].target, fw::EventTarget::window("float-panel"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(harness_->window("float-panel")->always_on_top);
}

TEST_F(FloatPanelTest, HideFollowedWithinTheDelayByAShowDoesNotHide) {
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  auto hide = hide_async("workflow-complete");
  harness_->clock().advance(100ms);
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  harness_->clock().advance(66ms);
  auto r = hide.get();
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(harness_->window("float-panel")->visible);
  EXPECT_TRUE(flag());
  for (const auto& op : panel_ops()) EXPECT_NE(op, "hide");
}

TEST_F(FloatPanelTest, HideWaitsItsDelayThenHides) {
  struct Case {
    std::optional<std::string> reason;
    std::string sent;
    std::chrono::milliseconds delay;
  } cases[] = {{"empty-recognition", "empty-recognition", 436ms}, {std::nullopt, "unknown", 166ms}};
  start();
  for (const auto& c : cases) {
    harness_->clear_event_log();
    ASSERT_TRUE(show_float_panel(app(), state("recording")));
    auto hide = hide_async(c.reason);
    harness_->clock().advance(c.delay - 1ms);
    EXPECT_EQ(hide.wait_for(50ms), std::future_status::timeout) << c.sent;
    EXPECT_TRUE(harness_->window("float-panel")->visible);
    harness_->clock().advance(1ms);
    ASSERT_TRUE(hide.get());
    EXPECT_FALSE(harness_->window("float-panel")->visible) << c.sent;
    EXPECT_FALSE(flag());
    auto hides = harness_->events_named("float-panel-hide");
    ASSERT_EQ(hides.size(), 1u);
    EXPECT_EQ(hides[0].payload, R"({"reason":")" + c.sent + R"("})");
    auto idle = harness_->events_named("onboarding-voice-idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].target, fw::EventTarget::window("main"));
    auto ops = panel_ops();
    auto hide_op = std::find(ops.begin(), ops.end(), "hide");
    ASSERT_NE(hide_op, ops.end());
    EXPECT_EQ(*(hide_op - 1), "set_size Logical(1x1)");
  }
}

// The panel's page loaded again (its process died) listens anew: while the panel shows, it is
// sent the state last shown; once hidden, nothing; the main window's listening sends nothing.
TEST_F(FloatPanelTest, APanelPageLoadedAgainIsSentWhatThePanelShows) {
  start();
  auto watch = tell_reloaded_float_panel(app());
  ASSERT_TRUE(watch) << watch.error();
  auto& page = harness_->page("float-panel");
  ASSERT_TRUE(page.listen("float-panel-update"));  // the first load, nothing shown yet
  ASSERT_TRUE(harness_->flush());
  EXPECT_TRUE(page.deliveries("float-panel-update").empty());

  FloatPanelState recording = state("recording");
  recording.session = 7;
  ASSERT_TRUE(show_float_panel(app(), recording));
  ASSERT_TRUE(page.wait_for_delivery("float-panel-update", 1));
  ASSERT_TRUE(harness_->page("main").listen("float-panel-update"));
  ASSERT_TRUE(page.listen("float-panel-update"));  // loaded again during the hold
  ASSERT_TRUE(page.wait_for_delivery("float-panel-update", 3));  // both listeners of the page
  ASSERT_TRUE(harness_->flush());
  const auto updates = harness_->events_named("float-panel-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].payload, float_panel_state_json(recording));
  EXPECT_EQ(updates[1].target, fw::EventTarget::window("float-panel"));

  auto hide = hide_async("workflow-complete");
  harness_->clock().advance(166ms);
  ASSERT_TRUE(hide.get());
  ASSERT_TRUE(page.listen("float-panel-update"));
  ASSERT_TRUE(harness_->flush());
  EXPECT_EQ(harness_->events_named("float-panel-update").size(), 2u);
}

TEST_F(FloatPanelTest, OnboardingPracticeMirrorsToTheMainWindowOnly) {
  update_float_panel_hooks([](FloatPanelHooks& h) { h.onboarding_practice_active = [] { return true; }; });
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  EXPECT_EQ(float_panel_show_generation(), 1u);
  EXPECT_TRUE(harness_->events_named("float-panel-update").empty());
  auto mirrored = harness_->events_named("onboarding-voice-state");
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0].target, fw::EventTarget::window("main"));
  EXPECT_EQ(mirrored[0].payload, float_panel_state_json(state("recording")));
  EXPECT_FALSE(harness_->window("float-panel")->visible);
  EXPECT_FALSE(flag());
}

TEST_F(FloatPanelTest, OpenReviewCardHoldsHidesBack) {
  std::atomic<int> cancelled{0};
  update_float_panel_hooks([&](FloatPanelHooks& h) {
    h.review_card_open = [] { return true; };
    h.cancel_review_on_esc = [&](const fw::App&) { ++cancelled; };
  });
  start();
  ASSERT_TRUE(show_float_panel(app(), state("transcribing")));
  harness_->clear_event_log();
  EXPECT_TRUE(hide_float_panel(app(), std::string("workflow-complete")));
  EXPECT_EQ(cancelled, 0);
  EXPECT_TRUE(hide_float_panel(app(), std::string("esc-cancel")));
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(harness_->events_named("float-panel-hide").empty());
  EXPECT_TRUE(harness_->events_named("onboarding-voice-idle").empty());
  EXPECT_TRUE(harness_->window("float-panel")->visible);
}

TEST_F(FloatPanelTest, RecordingShowClearsTheWayThenProbesWithinItsBudget) {
  auto calls = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto stored = std::make_shared<std::optional<AnchorProbeResult>>();
  auto note = [calls, m](std::string s) {
    std::lock_guard l(*m);
    calls->push_back(std::move(s));
  };
  update_float_panel_hooks([=](FloatPanelHooks& h) {
    h.close_pick_if_open = [=](const fw::App&) { note("pick"); };
    h.put_away_review_card = [=](const fw::App&) { note("review"); };
    h.probe_anchor = [=](const std::vector<fw::Monitor>& monitors) -> std::expected<AnchorProbeResult, std::string> {
      note("probe " + std::to_string(monitors.size()));
      released.wait();
      AnchorProbeResult r;
      r.caret = r.field = r.window = r.pointer = true;
      return r;
    };
    h.choose_anchor = [=](const AnchorProbeResult& p, const std::vector<fw::Monitor>&) {
      *stored = p;
      return AnchorPlacement{{}, "Pointer"};
    };
    h.store_anchor = [=](const AnchorPlacement& p) { note("store " + p.debug); };
  });
  start();
  auto a = app();
  auto show = std::async(std::launch::async, [a] { return show_float_panel(a, state("recording")); });
  ASSERT_TRUE(harness_->clock().await_waiters(1));
  EXPECT_EQ(show.wait_for(50ms), std::future_status::timeout);
  harness_->clock().advance(180ms);
  ASSERT_TRUE(show.get());
  release->set_value();
  ASSERT_TRUE(stored->has_value());
  EXPECT_FALSE((*stored)->caret || (*stored)->field || (*stored)->window || (*stored)->pointer);
  std::lock_guard l(*m);
  EXPECT_EQ(*calls, (std::vector<std::string>{"pick", "review", "probe 1", "store Pointer"}));
}

TEST_F(FloatPanelTest, UpdateOfAVisiblePanelKeepsItsPlaceAndSkipsTheProbe) {
  std::atomic<int> probes{0};
  update_float_panel_hooks([&](FloatPanelHooks& h) {
    h.probe_anchor = [&](const std::vector<fw::Monitor>&) -> std::expected<AnchorProbeResult, std::string> {
      ++probes;
      return std::unexpected(std::string("no caret"));
    };
    h.choose_anchor = [](const AnchorProbeResult&, const std::vector<fw::Monitor>&) { return AnchorPlacement{}; };
  });
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  ASSERT_TRUE(harness_->flush());
  EXPECT_EQ(probes, 1);
  auto before = panel_ops().size();
  ASSERT_TRUE(show_float_panel(app(), state("transcribing")));
  ASSERT_TRUE(harness_->flush());
  EXPECT_EQ(probes, 1);
  auto ops = panel_ops();
  ASSERT_GT(ops.size(), before);
  for (auto i = before; i < ops.size(); ++i) EXPECT_EQ(ops[i], "set_always_on_top true");
  EXPECT_EQ(harness_->events_named("float-panel-update").size(), 2u);
}

TEST_F(FloatPanelTest, FirstShowStartsTheCapturePreinitialisation) {
  auto ran = std::make_shared<std::promise<void>>();
  update_float_panel_hooks([ran](FloatPanelHooks& h) {
    h.preinit_audio_capture = [ran](const fw::App&) -> std::expected<void, std::string> {
      ran->set_value();
      return {};
    };
  });
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  EXPECT_EQ(ran->get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(FloatPanelTest, ErrorsOfShowAndHide) {
  start({}, false);
  EXPECT_EQ(show_float_panel(app(), state("recording")).error(), "Float panel window not found");
  EXPECT_EQ(float_panel_show_generation(), 1u);
  EXPECT_EQ(save_float_panel_position(app()).error(), "Float panel window not found");
  EXPECT_EQ(reset_float_panel_position(app()).error(), "Float panel window not found");
  // Without the window a hide still clears the flag.
  **state_->float_panel_visible->lock() = true;
  auto hide = hide_async("x");
  harness_->clock().advance(166ms);
  EXPECT_TRUE(hide.get());
  EXPECT_FALSE(flag());
}

TEST_F(FloatPanelTest, FailedWindowHideKeepsTheFlag) {
  start();
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  harness_->backend().fail_next("float-panel", "hide", "denied");
  auto hide = hide_async("x");
  harness_->clock().advance(166ms);
  auto r = hide.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to hide float panel: denied");
  EXPECT_TRUE(flag());
}

TEST_F(FloatPanelTest, SaveAndResetThePosition) {
  // A second monitor at scale 1 to the right of the primary one.
  start({monitor("one", 0, 0, 1920, 1080, true), monitor("two", 1920, 0, 1280, 1024, false)});
  auto window = *app().get_window("float-panel");
  ASSERT_TRUE(window.set_size(fw::PhysicalSize{480, 76}));
  ASSERT_TRUE(window.set_position(fw::PhysicalPosition{2100, 500}));
  ASSERT_TRUE(save_float_panel_position(app()));
  auto file = dir_ / "data" / "pelzan" / "User Data" / "float-panel-position.json";
  auto read = [&] {
    std::ifstream in(file);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  EXPECT_EQ(read(), R"({"x":2100,"bottom":576})");
  // The next show places the panel on that monitor.
  ASSERT_TRUE(show_float_panel(app(), state("recording")));
  EXPECT_EQ(harness_->window("float-panel")->position, (fw::PhysicalPosition{2100, 500}));
  // Reset: back to the primary monitor's default spot, saved.
  ASSERT_TRUE(reset_float_panel_position(app()));
  EXPECT_EQ(harness_->window("float-panel")->position, (fw::PhysicalPosition{720, 1040 - 76}));
  EXPECT_EQ(read(), R"({"x":720,"bottom":1040})");
}

TEST_F(FloatPanelTest, SaveWithTheBelowFlagUsesThePillHeight) {
  std::vector<std::pair<double, double>> anchors;
  update_float_panel_hooks([&](FloatPanelHooks& h) {
    h.surface_below = [] { return true; };
    h.set_anchor_position = [&](double x, double y) { anchors.emplace_back(x, y); };
  });
  start();
  auto window = *app().get_window("float-panel");
  ASSERT_TRUE(window.set_size(fw::PhysicalSize{480, 300}));
  ASSERT_TRUE(window.set_position(fw::PhysicalPosition{100, 200}));
  ASSERT_TRUE(save_float_panel_position(app()));
  auto file = dir_ / "data" / "pelzan" / "User Data" / "float-panel-position.json";
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"x":100,"bottom":276})");
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0], (std::pair<double, double>{100, 200}));
}

}  // namespace
}  // namespace pelzan::app
