// Windows on the headless back end: configuration, operations, monitors, page loads, and the
// window module pages use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "framework/testing/harness.hpp"

namespace pelzan::framework::testing {
namespace {

Monitor monitor(std::string name, Rect area, Rect work, double scale, bool primary) {
  return Monitor{std::move(name), area, work, scale, primary};
}

HarnessOptions two_monitors() {
  HarnessOptions o;
  o.headless.monitors = {
      monitor("left", {{0, 0}, {2560, 1440}}, {{0, 0}, {2560, 1400}}, 1.25, true),
      monitor("right", {{2560, 0}, {1920, 1080}}, {{2560, 30}, {1920, 1050}}, 1.0, false),
  };
  return o;
}

TEST(WindowConfig, IsKeptByTheRecordInPhysicalPixels) {
  std::vector<std::string> loads;
  std::mutex m;
  auto h = Harness::start(
      [&](Builder& b) {
        b.setup([&](const App& app) -> std::expected<void, std::string> {
          WindowConfig main;
          main.label = "main";
          main.title = "Pelzan";
          main.inner_size = {1200, 820};
          main.min_size = LogicalSize{880, 620};
          main.center = true;
          main.decorations = false;
          main.transparent = true;
          main.visible = false;
          main.background_color = Color::transparent();
          main.on_page_load = [&](const Window& w, const PageLoadEvent& e) {
            std::lock_guard g(m);
            loads.push_back(w.label() + (e.phase == PageLoadEvent::Phase::Started ? " started " : " finished ") + e.url);
          };
          if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
          WindowConfig panel;
          panel.label = "float-panel";
          panel.url = "float.html";
          panel.inner_size = {480, 40};
          panel.position = PhysicalPosition{0, 0};
          panel.always_on_top = true;
          panel.skip_taskbar = true;
          panel.focusable = false;
          panel.visible = false;
          if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
          return {};
        });
      },
      two_monitors());
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE((*h)->flush());
  auto main = (*h)->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->size, (PhysicalSize{1500, 1025}));
  EXPECT_EQ(main->min_size, (PhysicalSize{1100, 775}));
  EXPECT_EQ(main->position, (PhysicalPosition{530, 187}));  // centred in the primary work area
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->transparent);
  EXPECT_EQ(main->background_color, Color::transparent());
  auto panel = (*h)->window("float-panel");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->always_on_top);
  EXPECT_TRUE(panel->skip_taskbar);
  EXPECT_FALSE(panel->focusable);
  std::lock_guard g(m);
  EXPECT_EQ(loads, (std::vector<std::string>{"main started index.html", "main finished index.html"}));

  auto again = (*h)->app().create_window(WindowConfig{.label = "main"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with the label `main` already exists");
  EXPECT_FALSE((*h)->app().create_window(WindowConfig{.label = "bad label"}));
}

TEST(WindowOperations, ChangeTheRecordAndAreLogged) {
  auto h = Harness::start(
      [](Builder& b) {
        b.setup([](const App& app) -> std::expected<void, std::string> {
          for (const char* label : {"main", "float-panel"}) {
            WindowConfig c;
            c.label = label;
            c.visible = false;
            c.focusable = std::string(label) == "main";
            if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
          }
          return {};
        });
      },
      two_monitors());
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  auto main = *app.get_window("main");
  auto panel = *app.get_window("float-panel");

  ASSERT_TRUE(main.show());
  EXPECT_TRUE(*main.is_focused());
  ASSERT_TRUE(panel.show_without_focus());
  EXPECT_TRUE(*panel.is_visible());
  EXPECT_FALSE(*panel.is_focused());
  EXPECT_TRUE(*main.is_focused());  // the panel never takes the focus

  ASSERT_TRUE(main.minimize());
  EXPECT_TRUE(*main.is_minimized());
  EXPECT_FALSE(*main.is_focused());
  ASSERT_TRUE(main.unminimize());
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(*main.is_focused());

  // The panel on the second monitor: its scale factor and monitor are that monitor's.
  ASSERT_TRUE(panel.set_size(LogicalSize{480, 76}));
  ASSERT_TRUE(panel.set_position(PhysicalPosition{3000, 900}));
  EXPECT_EQ(*panel.scale_factor(), 1.0);
  EXPECT_EQ(panel.current_monitor()->value().name, "right");
  EXPECT_EQ(*panel.outer_position(), (PhysicalPosition{3000, 900}));
  // A window beyond every monitor belongs to the nearest one.
  ASSERT_TRUE(panel.set_position(PhysicalPosition{-5000, 100}));
  EXPECT_EQ(panel.current_monitor()->value().name, "left");
  ASSERT_TRUE(panel.set_size(LogicalSize{1, 1}));
  EXPECT_EQ(*panel.inner_size(), (PhysicalSize{1, 1}));

  auto ops = (*h)->window("float-panel")->ops;
  EXPECT_EQ(ops, (std::vector<std::string>{"create", "show_without_focus", "set_size Logical(480x76)",
                                           "set_position Physical(3000,900)", "set_position Physical(-5000,100)",
                                           "set_size Logical(1x1)"}));

  // Faults at the edge come back as the window error.
  (*h)->backend().fail_next("main", "show", "the display went away");
  auto failed = main.show();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the display went away");
  EXPECT_TRUE(main.show());

  ASSERT_TRUE(panel.destroy());
  EXPECT_FALSE(panel.exists());
  EXPECT_EQ(panel.hide().error(), "window not found");
  EXPECT_FALSE(app.get_window("float-panel"));
}

TEST(WindowOperations, WindowEventsFollowFocusMovesAndSizes) {
  std::mutex m;
  std::vector<std::string> events;
  auto h = Harness::start([&](Builder& b) {
    b.setup([&](const App& app) -> std::expected<void, std::string> {
      WindowConfig c;
      c.label = "main";
      c.visible = false;
      auto w = app.create_window(c);
      if (!w) return std::unexpected(w.error());
      w->on_window_event([&](const WindowEvent& e) {
        std::lock_guard g(m);
        switch (e.kind()) {
          case WindowEvent::Kind::Focused: events.push_back(e.focused() ? "focused" : "blurred"); break;
          case WindowEvent::Kind::Moved: events.push_back(fmt::format("moved {},{}", e.position().x, e.position().y)); break;
          case WindowEvent::Kind::Resized: events.push_back(fmt::format("resized {}x{}", e.size().width, e.size().height)); break;
          default: break;
        }
      });
      return {};
    });
  });
  ASSERT_TRUE(h) << h.error();
  auto w = *(*h)->app().get_window("main");
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.set_position(LogicalPosition{10, 20}));
  ASSERT_TRUE(w.set_size(PhysicalSize{300, 200}));
  ASSERT_TRUE(w.hide());
  ASSERT_TRUE((*h)->flush());
  std::lock_guard g(m);
  EXPECT_EQ(events, (std::vector<std::string>{"focused", "moved 10,20", "resized 300x200", "blurred"}));
}

TEST(WindowModule, PagesReachTheirOwnWindowOrTheOneTheyName) {
  auto h = Harness::start([](Builder& b) {
    b.setup([](const App& app) -> std::expected<void, std::string> {
      for (const char* label : {"main", "float-panel"}) {
        WindowConfig c;
        c.label = label;
        c.visible = false;
        if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      }
      return {};
    });
  });
  ASSERT_TRUE(h) << h.error();
  auto& panel = (*h)->page("float-panel");
  auto moved = panel.invoke("plugin:window|set_position", {{"value", {{"type", "Physical"}, {"x", 40}, {"y", 50}}}});
  ASSERT_TRUE(moved.ok) << moved.error();
  EXPECT_EQ((*h)->window("float-panel")->position, (PhysicalPosition{40, 50}));
  EXPECT_EQ(panel.invoke("plugin:window|outer_position").value().dump(), R"({"x":40,"y":50})");

  ASSERT_TRUE((*h)->invoke("plugin:window|show", {{"label", "float-panel"}}).ok);
  EXPECT_TRUE((*h)->window("float-panel")->visible);
  EXPECT_EQ((*h)->invoke("plugin:window|is_visible").value(), false);  // main itself

  auto monitor = (*h)->invoke("plugin:window|primary_monitor").value();
  EXPECT_EQ(monitor["workArea"]["size"].dump(), R"({"width":1920,"height":1040})");
  auto bad = panel.invoke("plugin:window|set_size", {{"value", {{"type", "Huge"}, {"width", 1}, {"height", 1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("invalid args `value` for command `set_size`"), std::string::npos) << bad.error();
  EXPECT_EQ((*h)->invoke("plugin:window|hide", {{"label", "nope"}}).error(), "window not found");
}

// A page is one document of its window: the calls it sends name it, and it ends (once) when its
// window loads another document, when its web process ends, or when its window goes.
TEST(Pages, EndOnceWhenReplacedWhenTheirProcessEndsOrWhenTheirWindowGoes) {
  std::mutex mu;
  std::vector<PageRef> callers;
  auto h = Harness::start([&](Builder& b) {
    b.invoke_handler([&](Invocation& inv) {
      if (inv.command != "who") return false;
      {
        std::lock_guard g(mu);
        callers.push_back(inv.page());
      }
      inv.responder.resolve_json("null");
      return true;
    });
    b.setup([](const App& app) -> std::expected<void, std::string> {
      for (const char* label : {"main", "other"}) {
        WindowConfig c;
        c.label = label;
        if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      }
      return {};
    });
  });
  ASSERT_TRUE(h) << h.error();
  Harness& x = **h;
  std::vector<PageEnd> ends;
  auto listener = x.app().on_page_end([&](const PageEnd& e) {
    std::lock_guard g(mu);
    ends.push_back(e);
  });
  const auto last_caller = [&] {
    EXPECT_TRUE(x.invoke("who").ok);
    std::lock_guard g(mu);
    return callers.back();
  };
  const auto ended = [&] {
    EXPECT_TRUE(x.flush());
    std::lock_guard g(mu);
    std::vector<std::pair<std::uint64_t, PageEnd::Reason>> out;
    for (const auto& e : ends) out.emplace_back(e.page.serial, e.reason);
    return out;
  };
  using R = PageEnd::Reason;
  using Ends = std::vector<std::pair<std::uint64_t, PageEnd::Reason>>;

  ASSERT_TRUE(x.flush());
  const PageRef first = last_caller();
  EXPECT_EQ(first, (PageRef{"main", 1}));
  EXPECT_TRUE(x.app().page_alive(first));
  EXPECT_TRUE(ended().empty());

  ASSERT_TRUE(x.backend().reload("main"));
  EXPECT_EQ(ended(), (Ends{{1, R::Replaced}}));
  EXPECT_FALSE(x.app().page_alive(first));
  const PageRef second = last_caller();
  EXPECT_EQ(second.serial, 2u);

  // A dead process: the page is over at once, and its reload ends nothing more.
  ASSERT_TRUE(x.backend().end_page_process("main", false));
  EXPECT_EQ(ended(), (Ends{{1, R::Replaced}, {2, R::ProcessEnded}}));
  EXPECT_FALSE(x.app().page_alive(second));
  ASSERT_TRUE(x.backend().reload("main"));
  EXPECT_EQ(ended().size(), 2u);
  const PageRef third = last_caller();
  EXPECT_EQ(third.serial, 3u);
  EXPECT_TRUE(x.app().page_alive(third));
  EXPECT_FALSE(x.app().page_alive(PageRef{"main", 0}));  // no page is never alive

  ASSERT_TRUE(x.app().get_window("main")->destroy());
  EXPECT_EQ(ended(), (Ends{{1, R::Replaced}, {2, R::ProcessEnded}, {3, R::WindowGone}}));
  EXPECT_FALSE(x.app().page_alive(third));

  // A dropped listener hears nothing more.
  listener.reset();
  ASSERT_TRUE(x.backend().reload("other"));
  EXPECT_EQ(ended().size(), 3u);
}

}  // namespace
}  // namespace pelzan::framework::testing
