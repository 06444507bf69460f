// The floating panel as the user sees it during a dictation, on the GTK back end under a private
// desktop (Xvfb with openbox) whose one screen is split into two RandR monitors side by side:
// the start-up's own panel window with the application's own float page, shown for a
// recording through the real show path (anchor probe over X11, placement, surface). The X
// server's geometry of the panel is what the program computed and logged, the capsule drawn by
// the page lies inside the monitor, the panel opens on the monitor of the foreground window,
// else of the pointer, and a step of the surface taken while GTK is behind the X server (a busy
// loop thread) leaves the panel where the program put it. No compositing manager runs on this
// desktop: the panel's window is cut to the capsule the page draws, so the screen around the
// capsule shows what lies beneath the window.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/anchor_hooks.hpp"
#include "app/float_panel.hpp"
#include "context/frontend_assets.hpp"
#include "context/framework_adapter.hpp"
#include "dictation/review.hpp"
#include "dictation/review_card.hpp"
#include "editing/anchor.hpp"
#include "framework_gtk/gtk_env.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"

// GTK and X11 last: their macros clash with names in the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace pelzan::app {
namespace {

namespace fw = framework;
using platform::testing::eventually;
using namespace std::chrono_literals;

// Two monitors of 1440 x 900 side by side on one 2880 x 900 screen, the left one primary.
constexpr int kMonitorWidth = 1440, kMonitorHeight = 900;

using Geometry = platform::testing::WindowGeometry;

// What `xrandr --setmonitor` does: the screen split into two monitors.
bool split_screen(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // The screen's output goes to the left monitor, in place of the monitor the server made for it.
  XRRScreenResources* resources = XRRGetScreenResources(d, DefaultRootWindow(d));
  const RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
  if (resources) XRRFreeScreenResources(resources);
  for (int i = 0; i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 && output != None ? 1 : 0);
    if (i == 0 && output != None) m->outputs[0] = output;
    m->name = XInternAtom(d, i == 0 ? "LEFT" : "RIGHT", False);
    m->primary = i == 0;
    m->x = i * kMonitorWidth;
    m->y = 0;
    m->width = kMonitorWidth;
    m->height = kMonitorHeight;
    m->mwidth = 381;
    m->mheight = 238;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
  }
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (list) XRRFreeMonitors(list);
  XCloseDisplay(d);
  return n == 2;
}

// The page's capsule (the pill's shell) in its window, CSS pixels; an empty object when absent.
constexpr const char* kCapsuleRect =
    "(() => { const e = document.querySelector('.float-shell');"
    " if (!e) return {}; const r = e.getBoundingClientRect();"
    " return { x: r.x, y: r.y, width: r.width, height: r.height, view: e.dataset.view }; })()";

// The page's capsule or card (the shell) and its corner radius, CSS pixels in its window.
constexpr const char* kShellOutline =
    "(() => { const e = document.querySelector('.float-shell'); if (!e) return {};"
    " const r = e.getBoundingClientRect(); const s = getComputedStyle(e);"
    " return { x: r.x, y: r.y, width: r.width, height: r.height, radius: parseFloat(s.borderTopLeftRadius) || 0,"
    " view: e.dataset.view, veiled: document.querySelector('.float-root').dataset.veiled === 'true',"
    " animating: e.getAnimations().some((a) => a.playState === 'running' || a.playState === 'paused') }; })()";

// A plain window of one colour under everything else on the screen, as a desktop or a dark
// window beneath the panel would be.
class Backdrop {
 public:
  Backdrop(Display* d, unsigned long rgb) : d_(d) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 2 * kMonitorWidth, kMonitorHeight, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d_, w_);
    XLowerWindow(d_, w_);
    XSync(d_, False);
  }
  ~Backdrop() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;

 private:
  Display* d_;
  ::Window w_;
};

// The screen's pixels in the panel window's area compared with the shell: every pixel outside
// the shell shows the backdrop, and the shell's inside (off its rounded corners and its
// anti-aliased edge) shows the panel.
struct ScreenCheck {
  int outside = 0, outside_wrong = 0, inside = 0, inside_wrong = 0;
  std::string first_wrong;
  bool ok() const { return outside > 0 && inside > 0 && outside_wrong == 0 && inside_wrong == 0; }
  std::string describe() const {
    return fmt::format("outside the shell {} of {} pixels are not the backdrop, inside {} of {} are; first: {}",
                       outside_wrong, outside, inside_wrong, inside, first_wrong.empty() ? "none" : first_wrong);
  }
};

ScreenCheck check_screen(Display* d, const Geometry& at, const nlohmann::ordered_json& shell, unsigned long backdrop) {
  ScreenCheck c;
  XImage* image = XGetImage(d, DefaultRootWindow(d), at.x, at.y, static_cast<unsigned>(at.width),
                            static_cast<unsigned>(at.height), AllPlanes, ZPixmap);
  if (!image) {
    c.first_wrong = "no image of the screen";
    return c;
  }
  const double sx = shell["x"].get<double>(), sy = shell["y"].get<double>();
  const double sw = shell["width"].get<double>(), sh = shell["height"].get<double>();
  const double r = std::min(shell["radius"].get<double>(), std::min(sw, sh) / 2);
  for (int y = 0; y < at.height; ++y) {
    for (int x = 0; x < at.width; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // Distance from the rounded rectangle's edge: negative inside.
      const double nx = std::clamp(cx, sx + r, sx + sw - r), ny = std::clamp(cy, sy + r, sy + sh - r);
      const double from_core = std::hypot(cx - nx, cy - ny);
      const double inside_by = (cx >= sx + r && cx <= sx + sw - r) || (cy >= sy + r && cy <= sy + sh - r)
                                   ? std::min({cx - sx, sx + sw - cx, cy - sy, sy + sh - cy})
                                   : r - from_core;
      const bool is_backdrop = (XGetPixel(image, x, y) & 0xffffff) == backdrop;
      auto wrong = [&](const char* where) {
        if (c.first_wrong.empty())
          c.first_wrong = fmt::format("{} at ({}, {}) of the window: {:06x}", where, x, y, XGetPixel(image, x, y) & 0xffffff);
      };
      if (inside_by < -1.5) {
        ++c.outside;
        if (!is_backdrop) ++c.outside_wrong, wrong("outside");
      } else if (inside_by > 2.5) {
        ++c.inside;
        if (is_backdrop) ++c.inside_wrong, wrong("inside");
      }
    }
  }
  XDestroyImage(image);
  return c;
}

class PanelGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fw::testing::configure_desktop({.window_manager = true, .width = 2 * kMonitorWidth, .height = kMonitorHeight});
    std::string error;
    const auto* session = fw::testing::desktop(&error);
    ASSERT_NE(session, nullptr) << error;
    ASSERT_TRUE(split_screen(session->display()));
    // No saved panel position: the default spot of the display applies.
    const auto data = fw::testing::scratch_dir() / "data";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }

  void SetUp() override {
    editing::reset_anchor_state_for_tests();
    reset_float_panel_for_tests();
    dictation::reset_review_side_for_tests();
    auto x11 = platform::open_x11_platform(fw::testing::desktop()->display());
    ASSERT_TRUE(x11) << x11.error();
    platform_ = std::shared_ptr<platform::Platform>(std::move(*x11));

    // The show path of the program: the anchor over the desktop, the placement without
    // activation, the surface after it.
    install_float_panel_anchor_hooks(platform_);
    update_float_panel_hooks([](FloatPanelHooks& h) {
      h.show_noactivate = [](const fw::App& a, const fw::Window& w) { return dictation::show_float_panel_noactivate(a, w); };
      // These tests are about where the probe's answer puts the panel. On a loaded machine the
      // probe's X round trips (to a server that waits for the processor too) can take longer
      // than a show's budget, and a show then goes on without the answer, as it should; the
      // budget itself is tested with a probe that blocks.
      h.anchor_probe_budget = std::chrono::seconds(20);
    });
    dictation::ReviewPorts ports;
    ports.panel_display = [](const fw::App& a) { return editing::anchor_display(a); };
    ports.position_float_panel = [](const fw::App& a) { editing::position_float_panel(a); };
    dictation::install_review_ports(std::move(ports));

    // A script evaluated before the page's document is in place is lost, so the page is
    // asked only once its load has finished.
    auto loaded = std::make_shared<std::promise<void>>();
    auto page_loaded = loaded->get_future();
    auto configure = [data = (fw::testing::scratch_dir() / "webview").string(), loaded,
                      requests = surface_requests_](fw::Builder& b) {
      // The page asks for its surface as the real command does, off the main thread.
      b.invoke_handler([requests](fw::Invocation& inv) {
        if (inv.command != "pelzan_surface_resize") return false;
        auto call = std::make_shared<fw::Invocation>(std::move(inv));
        std::thread([call, requests] {
          const auto args = nlohmann::json::parse(call->payload.json_text(), nullptr, false);
          const double height = args.is_object() ? args.value("height", 76.0) : 76.0;
          std::optional<double> width;
          if (args.is_object() && args.contains("width") && args["width"].is_number()) width = args["width"].get<double>();
          editing::pelzan_surface_resize(call->app(), height, width);
          requests->fetch_add(1);
          call->responder.resolve_json("null");
        }).detach();
        return true;
      });
      b.setup([data, loaded](const fw::App& app) -> std::expected<void, std::string> {
        auto config = float_panel_window_config(data);
        config.on_page_load = [loaded, once = std::make_shared<std::once_flag>()](const fw::Window&,
                                                                                  const fw::PageLoadEvent& e) {
          if (e.phase == fw::PageLoadEvent::Phase::Finished) std::call_once(*once, [&] { loaded->set_value(); });
        };
        if (auto w = app.create_window(std::move(config)); !w) return std::unexpected(w.error());
        return {};
      });
    };
    fw::testing::GtkEnv::Options options;
    options.assets = std::make_shared<context::FrameworkAssets>(
        std::make_shared<const context::AssetStore>(context::frontend_assets()));
    options.wait_for_pages = false;
    auto env = fw::testing::GtkEnv::start(configure, fw::allow_all_local(), options);
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    display_ = XOpenDisplay(fw::testing::desktop()->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto panel = env_->app().get_window(std::string(kFloatPanelLabel));
    ASSERT_TRUE(panel);
    auto handle = panel->native_handle();
    ASSERT_TRUE(handle) << handle.error();
    panel_ = static_cast<::Window>(handle->id);
    // The float page has loaded and listens for its events.
    ASSERT_EQ(page_loaded.wait_for(60s), std::future_status::ready) << "the float page never finished loading";
    ASSERT_TRUE(eventually([&] {
      auto r = env_->page(std::string(kFloatPanelLabel)).run_js("document.querySelector('.float-root') !== null").wait();
      return r.ok && r.value() == true;
    }, 20s));
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    env_.reset();
    reset_float_panel_for_tests();
    dictation::reset_review_side_for_tests();
    editing::reset_anchor_state_for_tests();
  }

  // Shows the panel for a recording, as the recording start does.
  void show_for_recording() {
    FloatPanelState state;
    state.visible = true;
    state.status = "recording";
    state.session = 1;
    auto shown = show_float_panel(env_->app(), state);
    ASSERT_TRUE(shown) << shown.error();
  }

  // The default spot of a monitor: centred, its bottom edge 80 px above the monitor's.
  static Geometry default_spot(int monitor) {
    return {monitor * kMonitorWidth + (kMonitorWidth - 480) / 2, kMonitorHeight - 80 - 76, 480, 76};
  }

  Geometry geometry() const { return platform::testing::window_geometry(fw::testing::desktop()->display(), panel_); }

  // The page has drawn its view of the recording and fitted its surface to it.
  bool page_has_fitted() const { return eventually([&] { return surface_requests_->load() > 0; }, 60s); }

  // What the program sees of the panel, in the form of the X server's geometry.
  Geometry program_view() const {
    auto panel = env_->app().get_window(std::string(kFloatPanelLabel));
    if (!panel) return {};
    auto p = panel->outer_position();
    auto s = panel->outer_size();
    if (!p || !s) return {};
    return {p->x, p->y, static_cast<int>(s->width), static_cast<int>(s->height)};
  }

  // Runs `job` on the program's loop thread and waits for it.
  void on_loop(const std::function<void()>& job) {
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(env_->app().run_on_main_thread([&] {
      job();
      done.set_value();
    }));
    finished.wait();
  }

  // The panel's GTK window (on the loop thread).
  GtkWidget* panel_widget() const {
    GdkWindow* gw = gdk_x11_window_lookup_for_display(gdk_display_get_default(), panel_);
    gpointer widget = nullptr;
    if (gw) gdk_window_get_user_data(gw, &widget);
    return widget ? GTK_WIDGET(widget) : nullptr;
  }

  // On the loop thread: holds the loop until the X server has the panel at `g`, so that GTK has
  // not read the server's answer yet, as when the loop thread is late on a busy machine.
  bool hold_until_the_server_has(const Geometry& g) {
    gdk_display_flush(gdk_display_get_default());
    return eventually([&] { return geometry() == g; });
  }

  // On the loop thread: `step` runs right after GTK's next frame of the panel, the one that
  // sends a resize asked for before.
  void after_next_frame(std::function<void()> step) {
    struct Once {
      std::function<void()> step;
      GdkFrameClock* clock;
      gulong id = 0;
    };
    GtkWidget* widget = panel_widget();
    ASSERT_NE(widget, nullptr);
    auto* once = new Once{std::move(step), gtk_widget_get_frame_clock(widget)};
    once->id = g_signal_connect(once->clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
      auto* o = static_cast<Once*>(data);
      g_signal_handler_disconnect(o->clock, o->id);
      o->step();
      delete o;
    }), once);
  }

  void move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  std::shared_ptr<platform::Platform> platform_;
  // The surface requests of the page that have been applied.
  std::shared_ptr<std::atomic<int>> surface_requests_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<fw::testing::GtkEnv> env_;
  Display* display_ = nullptr;
  ::Window panel_ = 0;
};

TEST_F(PanelGtk, TheCapsuleOfARecordingIsWhereTheProgramPutItInsideTheMonitor) {
  move_pointer(300, 300);
  show_for_recording();
  ASSERT_TRUE(page_has_fitted());
  const Geometry want = default_spot(0);
  EXPECT_TRUE(eventually([&] { return geometry() == want; }))
      << "the panel is " << describe(geometry()) << ", the program put it " << describe(want);
  // The program's own view of the window agrees with the X server.
  auto panel = env_->app().get_window(std::string(kFloatPanelLabel));
  ASSERT_TRUE(panel);
  EXPECT_TRUE(eventually([&] {
    auto p = panel->outer_position();
    auto s = panel->outer_size();
    return p && s && p->x == want.x && p->y == want.y && s->width == 480u && s->height == 76u;
  })) << [&] {
    auto p = panel->outer_position();
    auto s = panel->outer_size();
    if (!p || !s) return std::string("the program has no geometry of the panel");
    return "the program sees " + std::to_string(s->width) + "x" + std::to_string(s->height) + " at (" +
           std::to_string(p->x) + ", " + std::to_string(p->y) + "), the X server " + describe(geometry());
  }();

  // The capsule the page draws lies wholly inside the monitor.
  auto& page = env_->page(std::string(kFloatPanelLabel));
  nlohmann::ordered_json capsule;
  // A page short of processor time answers late: each query waits for its answer.
  ASSERT_TRUE(eventually([&] {
    auto r = page.run_js(kCapsuleRect).wait(60s);
    if (!r.ok || !r.value().contains("width")) return false;
    capsule = r.value();
    return capsule["view"] == "listening" && capsule["width"].get<double>() > 0;
  }, 10s)) << capsule.dump();
  const Geometry at = geometry();
  const double left = at.x + capsule["x"].get<double>(), top = at.y + capsule["y"].get<double>();
  const double right = left + capsule["width"].get<double>(), bottom = top + capsule["height"].get<double>();
  EXPECT_GE(left, 0) << capsule.dump();
  EXPECT_GE(top, 0) << capsule.dump();
  EXPECT_LE(right, kMonitorWidth) << capsule.dump();
  EXPECT_LE(bottom, kMonitorHeight) << capsule.dump();
  EXPECT_GT(capsule["height"].get<double>(), 10) << capsule.dump();
}

// The surface's step right after the show reads the panel while the X server has the show's
// size and GTK has not yet seen it: the panel stays where the show put it.
TEST_F(PanelGtk, ThePanelStaysWhereTheShowPutItWhileGtkIsBehindTheServer) {
  move_pointer(300, 300);
  const Geometry want = default_spot(0);
  bool held = false;
  auto ports = dictation::review_ports();
  ports.position_float_panel = [&, step = ports.position_float_panel](const fw::App& a) {
    held = hold_until_the_server_has(want);
    step(a);
  };
  dictation::install_review_ports(std::move(ports));
  on_loop([&] { show_for_recording(); });
  ASSERT_TRUE(held) << "the X server never had the panel at " << describe(want) << ": " << describe(geometry());
  EXPECT_TRUE(eventually([&] { return program_view() == want && geometry() == want; }))
      << "the program sees " << describe(program_view()) << ", the X server has " << describe(geometry());
}

// The page grows the surface and shrinks it back. The shrink reads the panel while the X server
// has the grown size and GTK has not yet seen it, and the next step of the surface comes after a
// late notice from the window manager of a geometry the panel had on its way to the grown one:
// the pill stays where it was.
TEST_F(PanelGtk, AShrinkWhileGtkIsBehindTheServerKeepsThePillWhereItWas) {
  move_pointer(300, 300);
  show_for_recording();
  const Geometry want = default_spot(0);
  ASSERT_TRUE(page_has_fitted());
  ASSERT_TRUE(eventually([&] { return program_view() == want && geometry() == want; }))
      << "the program sees " << describe(program_view()) << ", the X server has " << describe(geometry());
  auto panel = env_->app().get_window(std::string(kFloatPanelLabel));
  ASSERT_TRUE(panel);
  const Geometry grown{want.x, want.y + want.height - 156, 480, 156};
  bool held = false;
  std::promise<void> stepped;
  on_loop([&] {
    // The grow, as the surface asks it of the window (the pill's bottom edge stays put)...
    (void)panel->set_size(fw::LogicalSize{480, 156});
    (void)panel->set_position(fw::LogicalPosition{double(grown.x), double(grown.y)});
    after_next_frame([&] {
      held = hold_until_the_server_has(grown);
      // ...the shrink back to the pill...
      editing::position_float_panel(env_->app());
      // ...a late notice from the window manager of the grown position with the size before
      // the grow, as the program's window sees it (GTK's own handling of it is kept out)...
      GtkWidget* widget = panel_widget();
      GdkEvent* notice = gdk_event_new(GDK_CONFIGURE);
      notice->configure.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      notice->configure.send_event = TRUE;
      notice->configure.x = grown.x;
      notice->configure.y = grown.y;
      notice->configure.width = want.width;
      notice->configure.height = want.height;
      auto swallow = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; };
      const gulong stop = g_signal_connect(widget, "configure-event", G_CALLBACK(swallow), nullptr);
      gtk_widget_event(widget, notice);
      g_signal_handler_disconnect(widget, stop);
      gdk_event_free(notice);
      // ...and the surface's next step.
      editing::position_float_panel(env_->app());
      stepped.set_value();
    });
  });
  ASSERT_EQ(stepped.get_future().wait_for(20s), std::future_status::ready) << "GTK drew no frame of the panel";
  ASSERT_TRUE(held) << "the X server never had the panel at " << describe(grown) << ": " << describe(geometry());
  EXPECT_TRUE(eventually([&] { return program_view() == want && geometry() == want; }))
      << "the program sees " << describe(program_view()) << ", the X server has " << describe(geometry());
}

TEST_F(PanelGtk, ThePanelOpensOnTheMonitorOfTheForegroundWindowElseOfThePointer) {
  // No foreground window: the panel follows the pointer onto the right monitor.
  move_pointer(kMonitorWidth + 700, 400);
  show_for_recording();
  EXPECT_TRUE(eventually([&] { return geometry() == default_spot(1); }))
      << "the panel is " << describe(geometry());
  (void)emit_float_panel_hide(env_->app(), "test");

  // A foreground window on the right monitor wins over the pointer on the left one.
  auto target = platform::testing::TestWindow::open(*fw::testing::desktop());
  ASSERT_TRUE(target) << target.error();
  XMoveWindow(display_, static_cast<::Window>((*target)->id()), kMonitorWidth + 200, 200);
  XSync(display_, False);
  ASSERT_TRUE(eventually([&] {
    auto active = platform_->foreground().active_window();
    auto frame = platform_->foreground().frame_rect((*target)->id());
    return active && *active && (*active)->id == (*target)->id() && frame && frame->x >= kMonitorWidth;
  }));
  move_pointer(200, 400);
  show_for_recording();
  EXPECT_TRUE(eventually([&] { return geometry() == default_spot(1); }))
      << "the panel is " << describe(geometry());
  (void)emit_float_panel_hide(env_->app(), "test");

  // The same window moved onto the left monitor takes the panel with it.
  move_pointer(kMonitorWidth + 700, 400);
  XMoveWindow(display_, static_cast<::Window>((*target)->id()), 200, 200);
  XSync(display_, False);
  ASSERT_TRUE(eventually([&] {
    auto frame = platform_->foreground().frame_rect((*target)->id());
    return frame && frame->x + static_cast<int>(frame->width) <= kMonitorWidth;
  }));
  show_for_recording();
  EXPECT_TRUE(eventually([&] { return geometry() == default_spot(0); }))
      << "the panel is " << describe(geometry());
}

// The window is cut to the shell in each state of a dictation: the pill while recording, the
// pill while transcribing and the review card; around it the screen shows the backdrop.
TEST_F(PanelGtk, WithoutACompositorOnlyTheCapsuleIsDrawn) {
  constexpr unsigned long kBackdrop = 0xff00ff;
  Backdrop backdrop(display_, kBackdrop);
  move_pointer(300, 300);
  auto& page = env_->page(std::string(kFloatPanelLabel));
  // Waits until the shell is in `view`, drawn and still (at least `min_height` tall), and the
  // screen shows the window cut to it.
  auto expect_cut_to_shell = [&](const std::string& view, double min_height) {
    nlohmann::ordered_json shell;
    ScreenCheck last;
    Geometry at;
    const bool cut = eventually([&] {
      auto r = page.run_js(kShellOutline).wait(60s);
      if (!r.ok || !r.value().contains("width")) return false;
      shell = r.value();
      if (shell["view"] != view || shell["animating"] == true || shell["veiled"] == true ||
          shell["height"].get<double>() < min_height)
        return false;
      at = geometry();
      if (at.width <= 1 || at.height <= 1) return false;
      last = check_screen(display_, at, shell, kBackdrop);
      return last.ok();
    }, 30s);
    EXPECT_TRUE(cut) << view << ": the window " << describe(at) << ", the shell " << shell.dump() << "; "
                     << last.describe();
  };

  show_for_recording();
  ASSERT_TRUE(page_has_fitted());
  expect_cut_to_shell("listening", 20);

  FloatPanelState transcribing;
  transcribing.visible = true;
  transcribing.status = "transcribing";
  transcribing.session = 1;
  ASSERT_TRUE(show_float_panel(env_->app(), transcribing));
  expect_cut_to_shell("thinking", 20);

  const nlohmann::ordered_json card = {
      {"text", "The panel shows this text for a review before it is delivered."},
      {"raw", ""},
      {"sceneId", "general"},
      {"speechSecs", 2}};
  ASSERT_TRUE(env_->app().emit_to(fw::EventTarget::window(std::string(kFloatPanelLabel)), "pelzan-review-load", card));
  // The card is taller than the pill.
  expect_cut_to_shell("review", 50);
}

}  // namespace
}  // namespace pelzan::app
