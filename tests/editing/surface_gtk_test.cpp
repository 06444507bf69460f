// The panel surface on the GTK back end under the private desktop (Xvfb with openbox): a resize
// of the start-up's panel window, which the user cannot resize, reaches the X server with the
// size and position the surface rules computed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/float_panel.hpp"
#include "editing/anchor.hpp"
#include "framework_gtk/gtk_env.hpp"
#include "platform/testing/x_session.hpp"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelzan::editing {
namespace {

namespace fw = framework;
using platform::testing::eventually;

using Geometry = platform::testing::WindowGeometry;

Geometry read_back(Display* d, ::Window w) { return platform::testing::window_geometry(DisplayString(d), w); }

TEST(SurfaceGtk, AResizeIsReadBackFromTheXServer) {
  reset_anchor_state_for_tests();
  auto configure = [](fw::Builder& b) {
    b.setup([](const fw::App& app) -> std::expected<void, std::string> {
      // The start-up's panel (not resizable by the user), standing where the test wants it.
      fw::WindowConfig panel = app::float_panel_window_config({});
      panel.inner_size = {480, 76};
      panel.position = fw::PhysicalPosition{400, 600};
      if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
      return {};
    });
  };
  auto env = fw::testing::GtkEnv::start(configure, fw::allow_all_local());
  ASSERT_TRUE(env) << env.error();
  Display* d = XOpenDisplay(fw::testing::desktop()->display().c_str());
  ASSERT_NE(d, nullptr);
  auto app = (*env)->app();
  auto panel = app.get_window("float-panel");
  ASSERT_TRUE(panel);
  auto handle = panel->native_handle();
  ASSERT_TRUE(handle) << handle.error();
  const auto xw = static_cast<::Window>(handle->id);
  ASSERT_TRUE(panel->show_without_focus());
  ASSERT_TRUE(eventually([&] { return read_back(d, xw) == Geometry{400, 600, 480, 76}; }))
      << read_back(d, xw).x << "," << read_back(d, xw).y;
  // The resize starts from where the program sees the pill: the X server may have placed the
  // window before the GTK loop has read that back.
  ASSERT_TRUE(eventually([&] {
    auto p = panel->outer_position();
    auto s = panel->outer_size();
    return p && s && *p == fw::PhysicalPosition{400, 600} && s->width == 480 && s->height == 76;
  }));

  auto primary = app.primary_monitor();
  ASSERT_TRUE(primary);
  const auto& work = primary->work_area;
  const double L = work.position.x, T = work.position.y;
  const double R = L + work.size.width, B = T + work.size.height;
  // The pill (400, 600) grows to 600 x 240: centred on it, upwards from its bottom edge.
  const int x = static_cast<int>(std::max(L, std::min(400.0 + 240 - 300, R - 600)));
  const int y = static_cast<int>(std::max(T + 4, std::min(600.0 + 76 - 240, B - 240)));
  pelzan_surface_resize(app, 240, 600);
  const Geometry want{x, y, 600, 240};
  EXPECT_TRUE(eventually([&] { return read_back(d, xw) == want; }))
      << "at " << read_back(d, xw).x << "," << read_back(d, xw).y << " size " << read_back(d, xw).width << "x"
      << read_back(d, xw).height << ", wanted " << x << "," << y;
  // The window manager still sees a size the user cannot change: minimum = maximum.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, xw, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(std::vector<int>({hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
            std::vector<int>({600, 240, 600, 240}));
  EXPECT_EQ(panel->is_resizable().value_or(true), false);
  XCloseDisplay(d);
  reset_anchor_state_for_tests();
}

}  // namespace
}  // namespace pelzan::editing
