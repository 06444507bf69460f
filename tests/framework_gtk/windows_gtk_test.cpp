// Window attributes as the window manager (openbox on the private desktop) and X11 see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/outline.hpp"
#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"

#include <gdk/gdk.h>

// X11 last: its macros (None, Status, …) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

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
  // The window's bounding shape as the X server has it: its rectangles, or the whole window
  // when it is not shaped.
  std::vector<XRectangle> shape(::Window w) {
    std::vector<XRectangle> out;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeBounding, &count, &ordering);
    if (rects) out.assign(rects, rects + count);
    if (rects) XFree(rects);
    return out;
  }
  bool shaped(::Window w) {
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    return XShapeQueryExtents(d_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding;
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

// A hidden main window and a hidden see-through panel without decorations (480x76 at 100,120),
// as the program makes them; `on_top` adds the panel's stay-on-top and no-taskbar marks.
Harness::Configure main_and_panel(bool on_top) {
  return [on_top](Builder& b) {
    b.setup([on_top](const App& app) -> std::expected<void, std::string> {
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
      panel.always_on_top = on_top;
      panel.skip_taskbar = on_top;
      panel.focusable = false;
      panel.visible = false;
      if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
      return {};
    });
  };
}

TEST(GtkWindows, PanelAttributesReadBackThroughX11) {
  auto env = GtkEnv::start(main_and_panel(true), allow_all_local());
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

// Pixels of a set of X rectangles.
std::set<std::pair<int, int>> pixels_of(const std::vector<XRectangle>& rects) {
  std::set<std::pair<int, int>> out;
  for (const auto& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) out.insert({x, y});
  return out;
}

// A see-through window drawn solid (no compositor here) is cut to the outline its page tells
// through the bridge; an empty outline leaves nothing; a malformed one is refused and the cut
// stays; an opaque window refuses an outline.
TEST(GtkWindows, ASolidSeeThroughWindowIsCutToItsPagesOutline) {
  auto env = GtkEnv::start(main_and_panel(false), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  XView x(desktop()->display());
  ASSERT_TRUE(x.ok());
  auto panel = (*env)->app().get_window("float-panel");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->show_without_focus());
  const auto pw = static_cast<::Window>(panel->native_handle().value().id);
  ASSERT_TRUE(eventually([&] { return x.viewable(pw); }));
  EXPECT_FALSE(x.shaped(pw));

  auto outline = [&](const std::string& label, const std::string& pieces) {
    auto r = (*env)->page(label)
                 .run_js("window.__PELZAN_BRIDGE__.outline(" + pieces + ").then(() => 'ok', (e) => String(e))")
                 .wait();
    return r.ok ? r.value().get<std::string>() : "no answer: " + r.error();
  };

  // A pill 100 x 30 with round ends, and a square 10 x 10 beside it.
  ASSERT_EQ(outline("float-panel", R"([{"x":190,"y":28,"width":100,"height":30,"radius":15},
                                       {"x":10,"y":0,"width":10,"height":10,"radius":0}])"), "ok");
  std::vector<PixelRect> bands = outline_rectangles(OutlinePiece{190, 28, 100, 30, 15});
  bands.push_back(PixelRect{10, 0, 10, 10});
  std::vector<XRectangle> want;
  for (const auto& b : bands)
    want.push_back(XRectangle{static_cast<short>(b.x), static_cast<short>(b.y), static_cast<unsigned short>(b.width),
                              static_cast<unsigned short>(b.height)});
  EXPECT_TRUE(eventually([&] { return x.shaped(pw) && pixels_of(x.shape(pw)) == pixels_of(want); }))
      << "the window has " << pixels_of(x.shape(pw)).size() << " pixels, the outline " << pixels_of(want).size();
  const auto cut = pixels_of(x.shape(pw));
  EXPECT_FALSE(cut.contains({190, 28}));  // the pill's corner is out
  EXPECT_TRUE(cut.contains({240, 40}));

  // A compositing manager that starts later leaves the solid window cut: it has no see-through
  // pixels to show around its page.
  {
    auto compositor = platform::testing::Child::spawn({"xcompmgr"}, desktop()->child_env());
    ASSERT_TRUE(compositor) << compositor.error();
    auto gtk_sees_compositor = [&] {
      std::atomic<bool> composited{false};
      std::promise<void> asked;
      auto done = asked.get_future();
      if (!(*env)->app().run_on_main_thread([&] {
            composited = gdk_screen_is_composited(gdk_screen_get_default());
            asked.set_value();
          }))
        return false;
      done.wait();
      return composited.load();
    };
    ASSERT_TRUE(eventually(gtk_sees_compositor, std::chrono::seconds(10))) << "GTK never saw the compositing manager";
    ASSERT_TRUE((*env)->flush());
    EXPECT_EQ(pixels_of(x.shape(pw)), cut);
    (*compositor)->stop();
    // The desktop is as the other tests expect it: no compositing manager.
    ASSERT_TRUE(eventually([&] { return !gtk_sees_compositor(); }, std::chrono::seconds(10)));
  }

  // Refused: the cut stays as it was.
  EXPECT_NE(outline("float-panel", R"([{"x":1,"y":2,"width":3}])").find("missing field `height`"), std::string::npos);
  EXPECT_NE(outline("float-panel", "'[]'").find("not a JSON array"), std::string::npos);
  EXPECT_EQ(pixels_of(x.shape(pw)), cut);

  // Nothing drawn: nothing of the window is left.
  ASSERT_EQ(outline("float-panel", "[]"), "ok");
  EXPECT_TRUE(eventually([&] { return x.shaped(pw) && x.shape(pw).empty(); }));

  // The opaque main window takes no outline.
  EXPECT_EQ(outline("main", "[]"), "an opaque window has no outline");
}

}  // namespace
}  // namespace pelzan::framework::testing
