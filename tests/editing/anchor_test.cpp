// The floating panel's anchoring and surface: the placement rules as a table, the panel's
// hooks filled by this module (an empty probe stores none; the user's move overrides it), and
// the surface sizes against the headless back end at scale 1 and 1.5.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/float_panel.hpp"
#include "app/state.hpp"
#include "editing/anchor.hpp"
#include "app/anchor_hooks.hpp"
#include "framework/testing/harness.hpp"
#include "platform/fake.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::editing {
namespace {

namespace fw = framework;
using fw::testing::Harness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LogicalMonitorArea area(LogicalRect rect, LogicalRect work) { return {rect, work}; }
const LogicalRect kScreen{0, 0, 1920, 1080};

TEST(AnchorPlacementRules, Table) {
  const std::vector<LogicalMonitorArea> one{area(kScreen, {0, 0, 1920, 1040})};
  const std::vector<LogicalMonitorArea> two{area(kScreen, {0, 0, 1920, 1040}),
                                            area({1920, 0, 3840, 1080}, {1920, 0, 3840, 1000})};
  auto caret = [](double x, double y, double w, double h) {
    AnchorProbe p;
    p.caret = ProbeRect{x, y, w, h};
    return p;
  };
  struct Case {
    const char* what;
    AnchorProbe probe;
    std::vector<LogicalMonitorArea> monitors;
    std::optional<AnchorPlacement> expected;
  };
  AnchorProbe caret_and_field = caret(400, 500, 2, 20);
  caret_and_field.field = ProbeRect{1000, 100, 300, 40};
  AnchorProbe field_only;
  field_only.field = ProbeRect{1000, 100, 300, 40};
  AnchorProbe window_and_pointer;
  window_and_pointer.window = ProbeRect{2000, 100, 800, 600};
  window_and_pointer.pointer = LogicalPoint{100, 100};
  AnchorProbe pointer_only;
  pointer_only.pointer = LogicalPoint{2500, 10};
  AnchorProbe non_finite = caret(kNaN, 500, 2, 20);
  non_finite.field = ProbeRect{100, 100, kInf, 40};
  non_finite.window = ProbeRect{100, 100, 800, kNaN};
  non_finite.pointer = LogicalPoint{kNaN, 10};
  AnchorProbe bad_but_pointer = non_finite;
  bad_but_pointer.pointer = LogicalPoint{10, 10};

  const Case cases[] = {
      {"caret 0.5 high is refused", caret(400, 500, 2, 0.5), one, std::nullopt},
      {"caret 201 high is refused", caret(400, 500, 2, 201), one, std::nullopt},
      {"caret 0 wide is used", caret(400, 500, 0, 20), one, Anchored{{160, 508}, true}},
      {"caret off every monitor", caret(-500, 500, 2, 20), one, std::nullopt},
      // 300 px below, 500 above: above.
      {"more room above", caret(400, 506, 2, 20), {area(kScreen, {0, 0, 1920, 832})}, Anchored{{161, 442}, false}},
      // Under 380 on both sides, equal: below.
      {"equal rooms open below", caret(400, 206, 2, 20), {area(kScreen, {0, 0, 1920, 432})}, Anchored{{161, 214}, true}},
      {"the larger side wins", caret(400, 250, 2, 20), {area(kScreen, {0, 0, 1920, 432})}, Anchored{{161, 186}, false}},
      {"right edge", caret(1910, 500, 2, 20), one, Anchored{{1440, 508}, true}},
      {"top edge, opening above", caret(400, 80, 2, 2), {area(kScreen, {0, 30, 1920, 130})}, Anchored{{161, 30}, false}},
      {"left and bottom edges", caret(10, 1000, 2, 20), one, Anchored{{0, 936}, false}},
      {"caret over field", caret_and_field, one, Anchored{{161, 508}, true}},
      {"field alone", field_only, one, Anchored{{910, 128}, true}},
      {"window's monitor over pointer's", window_and_pointer, two, OnDisplay{{1920, 0, 3840, 1000}}},
      {"pointer alone", pointer_only, two, OnDisplay{{1920, 0, 3840, 1000}}},
      {"non-finite everywhere", non_finite, one, std::nullopt},
      {"non-finite but the pointer", bad_but_pointer, one, OnDisplay{{0, 0, 1920, 1040}}},
      {"no monitors", pointer_only, {}, std::nullopt},
      {"empty probe", AnchorProbe{}, one, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_anchor_placement(c.probe, c.monitors), c.expected)
        << c.what << ": " << debug_form(compute_anchor_placement(c.probe, c.monitors));
}

TEST(AnchorPlacementRules, MonitorsInLogicalPixels) {
  fw::Monitor m;
  m.area = fw::Rect{{2880, 0}, {2880, 1620}};
  m.work_area = fw::Rect{{2880, 0}, {2880, 1560}};
  m.scale_factor = 1.5;
  fw::Monitor bad = m;
  bad.scale_factor = 0;
  fw::Monitor nan = m;
  nan.scale_factor = kNaN;
  const std::vector<fw::Monitor> list{m, bad, nan};
  const auto out = monitor_logical_rects(list);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], area({1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}));
  EXPECT_EQ(out[1], area({2880, 0, 5760, 1620}, {2880, 0, 5760, 1560}));
  EXPECT_EQ(out[2], out[1]);
  EXPECT_EQ(debug_form(std::optional<AnchorPlacement>(Anchored{{1.5, 2}, true})),
            "Some(Anchored { pill: LogicalPoint { x: 1.5, y: 2.0 }, below: true })");
}

// ---- with the application ------------------------------------------------------------------------

fw::Monitor monitor_at_scale(double s) {
  fw::Monitor m;
  m.name = "m";
  m.area = fw::Rect{{0, 0}, {static_cast<std::uint32_t>(1920 * s), static_cast<std::uint32_t>(1080 * s)}};
  m.work_area = fw::Rect{{0, 0}, {static_cast<std::uint32_t>(1920 * s), static_cast<std::uint32_t>(1040 * s)}};
  m.scale_factor = s;
  m.primary = true;
  return m;
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::reset_float_panel_for_tests();
    reset_anchor_state_for_tests();
    app::install_float_panel_anchor_hooks();
  }
  void TearDown() override {
    harness_.reset();
    app::reset_float_panel_for_tests();
    reset_anchor_state_for_tests();
    std::filesystem::remove_all(dir_);
  }
  void start(double scale, std::vector<fw::Monitor> monitors = {}) {
    scale_ = scale;
    fw::testing::HarnessOptions options;
    options.headless.monitors = monitors.empty() ? std::vector<fw::Monitor>{monitor_at_scale(scale)} : std::move(monitors);
    auto state = state_;
    auto started = Harness::start(
        [state](fw::Builder& b) {
          b.manage(state);
          b.setup([](const fw::App& app) -> std::expected<void, std::string> {
            fw::WindowConfig panel;
            panel.label = "float-panel";
            panel.inner_size = {480, 76};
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
  fw::Window panel() { return *app().get_window("float-panel"); }
  // The panel's logical rectangle as the back end holds it.
  LogicalRect panel_rect() {
    auto w = *harness_->window("float-panel");
    return {w.position.x / scale_, w.position.y / scale_, (w.position.x + w.size.width) / scale_,
            (w.position.y + w.size.height) / scale_};
  }
  static LogicalRect rect(double x, double y, double w, double h) { return {x, y, x + w, y + h}; }

  std::filesystem::path dir_ = testsupport::make_temp_dir("editing-panel");
  testsupport::EnvVar data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testsupport::EnvVar home_{"HOME", dir_.string()};
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  std::unique_ptr<Harness> harness_;
  double scale_ = 1;
};

TEST_F(PanelTest, AnEmptyProbeStoresNoneUntilTheUserMovesThePanel) {
  testsupport::LogCapture log("pelzan::commands::pelzan_anchor", spdlog::level::info);
  start(1.5);
  app::FloatPanelState s;
  s.visible = true;
  s.status = "recording";
  ASSERT_TRUE(app::show_float_panel(app(), s));
  EXPECT_TRUE(log.has(spdlog::level::info, "[anchor] caret=false field=false window=false pointer=false \u2192 None"));
  EXPECT_EQ(current_anchor(), std::nullopt);
  EXPECT_EQ(current_anchor_placement(), std::nullopt);

  ASSERT_TRUE(panel().set_position(fw::PhysicalPosition{300, 600}));
  ASSERT_TRUE(app::save_float_panel_position(app()));
  // Pill corner: x = 300 / 1.5, y = (600 + 114) / 1.5 - 76.
  EXPECT_EQ(current_anchor_placement(), (AnchorPlacement{Anchored{{200, 400}, false}}));
  EXPECT_EQ(current_anchor(), std::nullopt);  // overridden

  set_surface_below(true);
  ASSERT_TRUE(app::save_float_panel_position(app()));
  EXPECT_EQ(current_anchor_placement(), (AnchorPlacement{Anchored{{200, 400}, true}}));
  // A new refresh drops the override.
  ASSERT_TRUE(app::show_float_panel(app(), s));
  EXPECT_EQ(current_anchor_placement(), std::nullopt);
}

// Two monitors at scale 1.5 side by side: the probe of the desktop gives the foreground
// window's frame and the pointer in logical pixels, and the placement is the display of the
// window, else of the pointer; that display is the one the panel is shown on.
TEST_F(PanelTest, TheProbeFindsTheForegroundWindowAndThePointerAndPicksTheirDisplay) {
  testsupport::LogCapture log("pelzan::commands::pelzan_anchor", spdlog::level::info);
  auto desktop = std::make_shared<platform::FakePlatform>();
  app::install_float_panel_anchor_hooks(desktop);
  fw::Monitor left = monitor_at_scale(1.5), right = monitor_at_scale(1.5);
  right.name = "right";
  right.primary = false;
  right.area.position.x = right.work_area.position.x = 2880;
  start(1.5, {left, right});
  const LogicalRect left_work = rect(0, 0, 1920, 1040), right_work = rect(1920, 0, 1920, 1040);

  const auto fg = desktop->add_window({.pid = 4242, .instance = "editor", .class_name = "Editor"});
  desktop->set_window_frame(fg, {3000, 150, 900, 600});
  desktop->set_pointer_position(platform::ScreenPoint{300, 300});
  const AnchorProbe found = probe_anchor(&desktop->foreground(), app().available_monitors());
  EXPECT_FALSE(found.caret || found.field);
  EXPECT_FALSE(found.window) << "no window is active yet";
  ASSERT_TRUE(found.pointer);
  EXPECT_EQ(*found.pointer, (LogicalPoint{200, 200}));
  EXPECT_EQ(probe_anchor(nullptr, app().available_monitors()).pointer, std::nullopt);

  struct Case {
    const char* what;
    std::optional<platform::WindowId> active;
    std::optional<platform::ScreenPoint> pointer;
    std::optional<LogicalRect> display;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"the window's display wins over the pointer's", fg, platform::ScreenPoint{300, 300}, right_work,
       "window=true pointer=true → Some(OnDisplay { work: LogicalRect { left: 1920.0, top: 0.0, right: 3840.0, bottom: 1040.0 } })"},
      {"without a window, the pointer's display", std::nullopt, platform::ScreenPoint{300, 300}, left_work,
       "window=false pointer=true → Some(OnDisplay { work: LogicalRect { left: 0.0, top: 0.0, right: 1920.0, bottom: 1040.0 } })"},
      {"neither: no placement", std::nullopt, std::nullopt, std::nullopt, "window=false pointer=false → None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->set_active(c.active);
    desktop->set_pointer_position(c.pointer);
    app::FloatPanelState s;
    s.visible = true;
    s.status = "recording";
    ASSERT_TRUE(app::show_float_panel(app(), s));
    EXPECT_TRUE(log.has(spdlog::level::info, std::string("[anchor] caret=false field=false ") + c.logged));
    const auto display = anchor_display(app());
    if (c.display) {
      ASSERT_TRUE(display);
      EXPECT_EQ(monitor_logical_rects(std::vector<fw::Monitor>{*display})[0].work, *c.display);
    } else {
      EXPECT_FALSE(display);
    }
  }
  // The frame in logical pixels of its monitor.
  desktop->set_active(fg);
  const auto frame = probe_anchor(&desktop->foreground(), app().available_monitors()).window;
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<double>({frame->x, frame->y, frame->width, frame->height}), std::vector<double>({2000, 100, 600, 400}));
}

TEST(AnchorState, UnsetStateTakesNoOverride) {
  reset_anchor_state_for_tests();
  set_anchor_position(10, 20);
  EXPECT_EQ(current_anchor_placement(), std::nullopt);
  store_anchor_placement(Anchored{{1, 2}, true});
  EXPECT_EQ(current_anchor(), true);
  store_anchor_placement(OnDisplay{{0, 0, 10, 10}});
  EXPECT_EQ(current_anchor(), std::nullopt);
  EXPECT_EQ(current_anchor_placement(), (AnchorPlacement{OnDisplay{{0, 0, 10, 10}}}));
  reset_anchor_state_for_tests();
}

class SurfaceTest : public PanelTest, public ::testing::WithParamInterface<double> {};

TEST_P(SurfaceTest, GrowsFromThePillAndReturnsToIt) {
  start(GetParam());
  ASSERT_TRUE(panel().show());
  ASSERT_TRUE(panel().set_position(fw::LogicalPosition{720, 900}));

  pelzan_surface_resize(app(), 20, std::nullopt);
  EXPECT_EQ(requested_surface_height(), 76);
  EXPECT_EQ(requested_surface_width(), 480);
  EXPECT_EQ(panel_rect(), rect(720, 900, 480, 76));

  pelzan_surface_resize(app(), 900, std::nullopt);
  EXPECT_EQ(requested_surface_height(), 560);
  EXPECT_EQ(panel_rect(), rect(720, 416, 480, 560));  // grows upwards from the pill's bottom
  EXPECT_EQ(surface_saved_base(), std::nullopt);

  pelzan_surface_resize(app(), 240, 600);
  EXPECT_EQ(panel_rect(), rect(660, 736, 600, 240));  // centred on the pill
  EXPECT_EQ(surface_saved_base(), (LogicalPoint{720, 900}));

  pelzan_surface_resize(app(), 240, 700);
  EXPECT_EQ(panel_rect(), rect(610, 736, 700, 240));  // the first base, not the moved panel

  pelzan_surface_resize(app(), 240, 1000);
  EXPECT_EQ(requested_surface_width(), 720);

  pelzan_surface_resize(app(), 76, 480);
  EXPECT_EQ(panel_rect(), rect(720, 900, 480, 76));
  EXPECT_EQ(surface_saved_base(), std::nullopt);
}

TEST_P(SurfaceTest, WithTheBelowFlagThePanelGrowsDownwards) {
  start(GetParam());
  ASSERT_TRUE(panel().show());
  ASSERT_TRUE(panel().set_position(fw::LogicalPosition{100, 300}));
  set_surface_below(true);
  pelzan_surface_resize(app(), 300, std::nullopt);
  EXPECT_EQ(panel_rect(), rect(100, 300, 480, 300));
  // Kept inside the work area: the bottom may not pass 1040.
  pelzan_surface_resize(app(), 560, 720);
  EXPECT_EQ(panel_rect(), rect(0, 300, 720, 560));
}

TEST_P(SurfaceTest, AHiddenPanelIsLeftAlone) {
  start(GetParam());
  const auto before = harness_->window("float-panel")->ops.size();
  pelzan_surface_resize(app(), 300, 600);
  EXPECT_EQ(requested_surface_height(), 300);
  EXPECT_EQ(harness_->window("float-panel")->ops.size(), before);
}

INSTANTIATE_TEST_SUITE_P(Scales, SurfaceTest, ::testing::Values(1.0, 1.5));

}  // namespace
}  // namespace pelzan::editing
