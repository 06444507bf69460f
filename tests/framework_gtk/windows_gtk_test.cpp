// Window attributes as the window manager (openbox on the private desktop) and X11 see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"

// X11 last: its macros (None, Status, …) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pelzan::framework::testing {
namespace {

using platform::testing::eventually;

class XView {
 public:
  explicit XView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XView() {
    if (d_) XCloseDisplay(d_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  bool ok() const { return d_ != nullptr; }

  std::vector<std::string> wm_state(::Window w) {
    std::vector<std::string> out;
    for (unsigned long a : property(w, "_NET_WM_STATE", XA_ATOM)) {
      char* name = XGetAtomName(d_, a);
      if (name) out.emplace_back(name);
      XFree(name);
    }
    return out;
  }
  ::Window active() {
    auto v = property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : v.front();
  }
  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  int depth(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) ? a.depth : 0;
  }
  std::pair<int, int> root_position(::Window w) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

 private:
  std::vector<unsigned long> property(::Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + n);
    }
    if (data) XFree(data);
    return out;
  }
  Display* d_;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(GtkWindows, PanelAttributesReadBackThroughX11) {
  auto configure = [](Builder& b) {
    b.setup([](const App& app) -> std::expected<void, std::string> {
      WindowConfig main;
      main.label = "main";
      main.url = "index.html";
      main.visible = false;
      if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
      WindowConfig panel;
      panel.label = "float-panel";
      panel.url = "float.html";
      panel.inner_size = {480, 76};
      panel.position = PhysicalPosition{100, 120};
      panel.decorations = false;
      panel.transparent = true;
      panel.always_on_top = true;
      panel.skip_taskbar = true;
      panel.focusable = false;
      panel.visible = false;
      if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
      return {};
    });
  };
  auto env = GtkEnv::start(configure, allow_all_local());
  ASSERT_TRUE(env) << env.error();
  XView x(desktop()->display());
  ASSERT_TRUE(x.ok());
  auto app = (*env)->app();
  auto main = app.get_window("main");
  auto panel = app.get_window("float-panel");
  ASSERT_TRUE(main && panel);
  auto main_id = main->native_handle();
  auto panel_id = panel->native_handle();
  ASSERT_TRUE(main_id && panel_id);
  ASSERT_EQ(panel_id->kind, NativeHandle::Kind::X11);
  const auto mw = static_cast<::Window>(main_id->id);
  const auto pw = static_cast<::Window>(panel_id->id);

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(eventually([&] { return x.active() == mw; })) << "the main window never became active";

  ASSERT_TRUE(panel->show_without_focus());
  ASSERT_TRUE(eventually([&] {
    auto s = x.wm_state(pw);
    return x.viewable(pw) && has(s, "_NET_WM_STATE_ABOVE") && has(s, "_NET_WM_STATE_SKIP_TASKBAR");
  })) << "viewable " << x.viewable(pw) << ", state " << ::testing::PrintToString(x.wm_state(pw));
  ASSERT_TRUE((*env)->flush());
  EXPECT_EQ(x.active(), mw) << "showing the panel took the focus";
  EXPECT_FALSE(panel->is_focused().value_or(true));
  EXPECT_TRUE(panel->is_always_on_top().value_or(false));

  EXPECT_EQ(x.root_position(pw), (std::pair<int, int>{100, 120}));
  auto pos = panel->outer_position();
  ASSERT_TRUE(pos) << pos.error();
  EXPECT_EQ(pos->x, 100);
  EXPECT_EQ(pos->y, 120);

  // No compositor runs on this desktop: the transparent panel is solid, and its page knows.
  EXPECT_NE(x.depth(pw), 32);
  auto composited = (*env)->page("float-panel").run_js("window.__PELZAN_BRIDGE__.composited").wait();
  ASSERT_TRUE(composited.ok) << composited.error();
  EXPECT_EQ(composited.value(), false);

  ASSERT_TRUE(panel->set_position(PhysicalPosition{300, 40}));
  EXPECT_TRUE(eventually([&] { return x.root_position(pw) == std::pair<int, int>{300, 40}; }));
}

}  // namespace
}  // namespace pelzan::framework::testing
