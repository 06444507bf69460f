// The key hook on a real X server (Xvfb started by the test): a blocked combination never
// reaches a client window while other keys do, and a Right Ctrl held through XTest gives the
// hold edges.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/testing/harness.hpp"
#include "keyhook/plugin.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"

// Xlib last: its macros (None, Bool, …) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace pelzan::keyhook {
namespace {

using namespace std::chrono_literals;
using framework::testing::Harness;

// One private X server for the suite. It keeps running while no client is connected
// (-noreset): between two tests every connection is closed, and a server that resets then
// refuses the next test's connection for a moment.
std::unique_ptr<platform::testing::XSession> server;
std::string server_error;

// A client window that has the keyboard focus and records the key presses it receives.
struct Client {
  Display* dpy = nullptr;
  Window win = 0;

  explicit Client(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | ExposureMask);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~Client() {
    if (dpy) XCloseDisplay(dpy);
  }
  unsigned keycode(KeySym sym) const { return XKeysymToKeycode(dpy, sym); }
  void send(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, keycode(sym), down ? True : False, 0);
    XFlush(dpy);
  }
  // Key presses received until `until` arrives (or the time-out); answers the keysyms seen.
  std::vector<KeySym> presses_until(KeySym until, std::chrono::milliseconds timeout) {
    std::vector<KeySym> seen;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != KeyPress) continue;
        KeySym s = XLookupKeysym(&ev.xkey, 0);
        seen.push_back(s);
        if (s == until) return seen;
      }
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }
};

class KeyhookX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = platform::testing::XSession::start({.window_manager = false, .width = 640, .height = 480});
    if (s) server = std::move(*s);
    else server_error = s.error();
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "Xvfb could not start: " << server_error;
    auto p = platform::open_x11_platform(server->display());
    ASSERT_TRUE(p) << p.error();
    desk = std::shared_ptr<platform::Platform>(std::move(*p));
    plugin = keyhook_init({desk, clock, {}});
    auto h = Harness::start([this](framework::Builder& b) { b.plugin(plugin); });
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
  }
  void TearDown() override {
    clock->advance(1s);
    harness.reset();
    plugin.reset();
    desk.reset();
  }

  // Waits (really) until the listener has seen its `generation`-th press. Not its delay's
  // waiting on the clock: a press the watch read late is judged by its own time, and its delay
  // may be over at once.
  bool press_seen(std::uint64_t generation) {
    for (int i = 0; i < 500 && plugin->hold_listener()->state().generation < generation; ++i)
      std::this_thread::sleep_for(10ms);
    return plugin->hold_listener()->state().generation >= generation;
  }
  bool interrupted_seen() {
    for (int i = 0; i < 500 && !plugin->hold_listener()->state().interrupted; ++i) std::this_thread::sleep_for(10ms);
    return plugin->hold_listener()->state().interrupted;
  }

  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<platform::Platform> desk;
  std::shared_ptr<KeyhookPlugin> plugin;
  std::unique_ptr<Harness> harness;
};

TEST_F(KeyhookX11, BlockedCombinationDoesNotReachTheClient) {
  Client client(server->display());
  ASSERT_TRUE(client.dpy);
  ASSERT_TRUE(harness->invoke("plugin:keyhook|set_shortcut_block", {{"shortcuts", {"LeftCtrl+K"}}}).ok);
  ASSERT_TRUE(harness->invoke("plugin:keyhook|start_listen").ok);
  for (int i = 0; i < 500 && plugin->grab_runner()->active_grabs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(plugin->grab_runner()->active_grabs(), 1u) << "the grab of K never came";

  client.send(XK_Control_L, true);
  client.send(XK_k, true);
  client.send(XK_k, false);
  client.send(XK_Control_L, false);
  client.send(XK_k, true);  // without Ctrl: passes
  client.send(XK_k, false);
  client.send(XK_j, true);
  client.send(XK_j, false);
  auto seen = client.presses_until(XK_j, 5s);
  EXPECT_EQ(seen, (std::vector<KeySym>{XK_Control_L, XK_k, XK_j}));

  ASSERT_TRUE(harness->wait_for_event("keyhook:key-event", 8));
  auto first = harness->events_named("keyhook:key-event").front();
  EXPECT_EQ(first.payload, R"({"keycode":"LeftCtrl","rawCode":162,"eventType":"down"})");
  EXPECT_TRUE(first.target.is_any());

  ASSERT_TRUE(harness->invoke("plugin:keyhook|stop_listen").ok);
  for (int i = 0; i < 300 && plugin->is_listening(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(plugin->is_listening());
}

TEST_F(KeyhookX11, HeldRightCtrlGivesHoldEdges) {
  Client client(server->display());
  ASSERT_TRUE(client.dpy);
  client.send(XK_Control_R, true);
  ASSERT_TRUE(press_seen(1)) << "the press never reached the listener";
  clock->advance(kHoldDelay);
  ASSERT_TRUE(harness->wait_for_event("keyhook:hold"));
  client.send(XK_Control_R, false);
  ASSERT_TRUE(harness->wait_for_event("keyhook:hold", 2));
  auto edges = harness->events_named("keyhook:hold");
  EXPECT_EQ(edges[0].payload, R"({"state":"down"})");
  EXPECT_EQ(edges[1].payload, R"({"state":"up"})");
}

// The program's own paste chord (the last dictation's, sent through XTest like the user's keys
// here) during the hold's delay leaves the hold alone; a key the user types then makes a chord.
TEST_F(KeyhookX11, TheProgramsOwnPasteDuringTheDelayKeepsTheHold) {
  std::uint64_t presses = 0;
  for (const bool user_key : {false, true}) {
    SCOPED_TRACE(user_key ? "the user's key" : "the program's paste");
    Client client(server->display());
    ASSERT_TRUE(client.dpy);
    std::mutex mu;
    bool pasted = false;
    auto watch = desk->input().watch({.keys = true, .buttons = false, .motion = false}, [&](const platform::InputEvent& e) {
      std::lock_guard l(mu);
      if (e.own && e.kind == platform::InputKind::KeyUp && e.key == platform::vk::letter('V')) pasted = true;
    });
    ASSERT_TRUE(watch) << watch.error();
    const std::size_t before = harness->events_named("keyhook:hold").size();
    client.send(XK_Control_R, true);
    ASSERT_TRUE(press_seen(++presses)) << "the press never reached the listener";
    {
      auto synth = desk->synthesizers().create();
      ASSERT_TRUE(synth) << synth.error();
      ASSERT_TRUE((*synth)->press(platform::vk::Control));
      ASSERT_TRUE((*synth)->click(platform::vk::letter('V')));
      ASSERT_TRUE((*synth)->release(platform::vk::Control));
    }
    if (user_key) {
      client.send(XK_k, true);
      client.send(XK_k, false);
    }
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (pasted) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pasted) << "the paste never came back through the watch";
    // The user's key must have reached the listener before its delay is over; the program's own
    // keys change nothing whenever they come.
    if (user_key) {
      ASSERT_TRUE(interrupted_seen()) << "the user's key never reached the listener";
    }
    clock->advance(kHoldDelay);
    if (!user_key) ASSERT_TRUE(harness->wait_for_event("keyhook:hold", before + 1));
    else std::this_thread::sleep_for(300ms);
    client.send(XK_Control_R, false);
    if (!user_key) ASSERT_TRUE(harness->wait_for_event("keyhook:hold", before + 2));
    else std::this_thread::sleep_for(300ms);
    EXPECT_EQ(harness->events_named("keyhook:hold").size(), before + (user_key ? 0 : 2));
  }
}

}  // namespace
}  // namespace pelzan::keyhook
