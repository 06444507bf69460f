#include "keyhook/grab.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "platform/fake.hpp"
#include "platform/keys.hpp"

namespace pelzan::keyhook {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::InputKind;
namespace vk = platform::vk;

InputEvent key(platform::VirtualKey k, bool down) {
  InputEvent e;
  e.kind = down ? InputKind::KeyDown : InputKind::KeyUp;
  e.key = k;
  return e;
}

TEST(KeyNames, FromXKeysymsToVirtualKeysAndNames) {
  struct Row {
    std::uint32_t level0, level1;
    std::uint32_t code;
    const char* name;
  };
  const Row rows[] = {
      {XK_Print, 0, 44, "PrintScreen"},
      {XK_KP_Enter, 0, 0x0D, "Enter"},
      {XK_Return, 0, 0x0D, "Enter"},
      {XK_Super_R, 0, 0x5C, "RightWindows"},
      {XK_Super_L, 0, 0x5B, "LeftWindows"},
      {XK_Control_R, 0, 0xA3, "RightCtrl"},
      {XK_Control_L, 0, 0xA2, "LeftCtrl"},
      {XK_Alt_R, 0, 0xA5, "RightAlt"},
      {XK_ISO_Level3_Shift, 0, 0xA5, "RightAlt"},
      {XK_Shift_R, 0, 0xA1, "RightShift"},
      {XK_k, XK_K, 0x4B, "KeyK"},
      {XK_7, XK_ampersand, 0x37, "Digit7"},
      {XK_F12, 0, 0x7B, "F12"},
      {XK_KP_Home, XK_KP_7, 0x67, "Numpad7"},
      {XK_period, XK_greater, 0xBE, "Period"},
      {XK_grave, 0, 0xC0, "Backquote"},
      {XK_less, 0, 0xE2, "IntlBackslash"},
      {XK_Delete, 0, 0x2E, "Delete"},
      {XK_BackSpace, 0, 0x08, "Backspace"},
      {XK_F13, 0, 0x7C, "Unknown"},
      {XF86XK_AudioMute, 0, 0xAD, "Unknown"},
  };
  for (const auto& r : rows) {
    const auto k = platform::key_from_keysyms(r.level0, r.level1);
    EXPECT_EQ(k, r.code) << r.name;
    EXPECT_EQ(platform::key_name(k), r.name) << r.code;
  }
}

TEST(GrabLogic, ReportsTracksAndBlocksByTheRule) {
  GrabLogic logic;
  std::vector<KeyEventPayload> sent;
  logic.set_sink([&](const KeyEventPayload& p) -> std::expected<void, std::string> {
    sent.push_back(p);
    return {};
  });
  using V = GrabLogic::Verdict;

  logic.set_block_rule({"LeftCtrl+KeyK"});
  EXPECT_EQ(logic.callback(key('K', true)), V::PassOn);
  EXPECT_EQ(logic.callback(key(vk::LeftCtrl, true)), V::PassOn);
  EXPECT_EQ(logic.callback(key('K', true)), V::Swallow);
  EXPECT_EQ(logic.callback(key('K', false)), V::PassOn);  // releases always pass
  EXPECT_EQ(logic.pressed(), (std::set<std::string>{"LeftCtrl"}));

  logic.set_block_rule({"RightAlt"});
  EXPECT_EQ(logic.block_rule(), (BlockRule{{"RightAlt", {}}}));
  EXPECT_EQ(logic.callback(key('K', true)), V::PassOn);
  EXPECT_EQ(logic.callback(key(vk::RightAlt, true)), V::Swallow);
  EXPECT_EQ(logic.callback(key(vk::RightAlt, false)), V::PassOn);
  EXPECT_EQ(logic.callback(key(vk::LeftAlt, true)), V::PassOn);
  logic.callback(key(vk::LeftAlt, false));
  logic.callback(key(vk::LeftCtrl, false));

  logic.set_block_rule({"LeftCtrl+."});
  EXPECT_EQ(logic.callback(key(vk::Period, true)), V::PassOn);
  logic.callback(key(vk::RightCtrl, true));
  EXPECT_EQ(logic.callback(key(vk::Period, true)), V::PassOn);  // the other side does not count
  logic.callback(key(vk::LeftCtrl, true));
  EXPECT_EQ(logic.callback(key(vk::Period, true)), V::Swallow);

  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (KeyEventPayload{"KeyK", 0x4B, "down"}));
  EXPECT_EQ(key_event_json(sent.front()), R"({"keycode":"KeyK","rawCode":75,"eventType":"down"})");
}

TEST(GrabLogic, RuleTable) {
  struct Case {
    std::vector<std::string> rule;
    std::vector<platform::VirtualKey> held;
    platform::VirtualKey press;
    bool swallowed;
  };
  const Case cases[] = {
      {{"Period"}, {}, vk::Period, true},
      {{"Period"}, {vk::LeftShift, vk::RightAlt}, vk::Period, true},
      {{"LeftCtrl+KeyK", "LeftAlt+KeyK"}, {vk::LeftCtrl}, 'K', false},  // only the last for a key stays
      {{"LeftCtrl+KeyK", "LeftAlt+KeyK"}, {vk::LeftAlt}, 'K', true},
      {{"ctrl+shift+k"}, {vk::RightCtrl, vk::LeftShift}, 'K', true},   // generic names match either side
      {{"ctrl+shift+k"}, {vk::LeftCtrl, vk::RightShift}, 'K', true},
      {{"ctrl+shift+k"}, {vk::LeftCtrl}, 'K', false},
      {{"win+d"}, {vk::RightWindows}, 'D', true},
      {{"Ctrl"}, {}, vk::RightCtrl, true},
      {{"Unknown"}, {}, 0xAD, true},                                   // keys outside the table
      {{"Unknown"}, {}, 'A', false},
      {{"Esc"}, {}, vk::Escape, false},                                // not a name of the table
      {{}, {}, 'A', false},
  };
  for (const auto& c : cases) {
    GrabLogic logic;
    logic.set_block_rule(c.rule);
    for (auto h : c.held) logic.callback(key(h, true));
    const bool swallowed = logic.callback(key(c.press, true)) == GrabLogic::Verdict::Swallow;
    EXPECT_EQ(swallowed, c.swallowed) << (c.rule.empty() ? "" : c.rule.front()) << " " << c.press;
  }
}

TEST(GrabLogic, StoppedOrPoisonedPassesEverything) {
  GrabLogic logic;
  int sent = 0;
  logic.set_sink([&](const KeyEventPayload&) -> std::expected<void, std::string> { return ++sent, std::expected<void, std::string>{}; });
  logic.set_block_rule({"KeyA"});
  logic.should_stop = true;
  EXPECT_EQ(logic.callback(key('A', true)), GrabLogic::Verdict::PassOn);
  EXPECT_EQ(sent, 0);
  logic.should_stop = false;

  logic.rule_lock().set_poisoned(true);
  EXPECT_EQ(logic.callback(key('A', true)), GrabLogic::Verdict::PassOn);
  logic.set_block_rule({"KeyB"});  // changes nothing
  logic.rule_lock().set_poisoned(false);
  EXPECT_EQ(logic.block_rule(), (BlockRule{{"KeyA", {}}}));

  logic.sink_lock().set_poisoned(true);  // no emission, blocking still works
  EXPECT_EQ(logic.callback(key('A', true)), GrabLogic::Verdict::Swallow);
  EXPECT_EQ(sent, 1);
}

// The grab on the fake desktop: keys reach the active window unless the rule swallows them.
struct DesktopFixture {
  platform::FakePlatform desk;
  platform::WindowId win = 0;
  std::shared_ptr<GrabLogic> logic = std::make_shared<GrabLogic>();
  std::unique_ptr<GrabRunner> runner = std::make_unique<GrabRunner>(logic, desk.input(), desk.key_grabber());
  std::mutex mu;
  std::vector<std::string> events;

  DesktopFixture() {
    win = desk.add_window(platform::WindowInfo{});
    desk.set_active(win);
    logic->set_sink([this](const KeyEventPayload& p) -> std::expected<void, std::string> {
      std::lock_guard l(mu);
      events.push_back(p.event_type + " " + p.keycode);
      return {};
    });
  }
  bool wait_grabs(std::size_t n, platform::VirtualKey first = 0) {
    for (int i = 0; i < 500; ++i) {
      auto grabs = desk.active_grabs();
      if (grabs.size() == n && desk.active_watches() > 0 && (first == 0 || grabs.front().key == first)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void tap(platform::VirtualKey k) {
    desk.user_key(k, true);
    desk.user_key(k, false);
  }
};

TEST(GrabRunner, SwallowsBlockedPressesAndRestartsAfterStop) {
  DesktopFixture f;
  f.logic->set_block_rule({"LeftCtrl+KeyK"});
  f.runner->start();
  ASSERT_TRUE(f.wait_grabs(1));
  f.runner->start();  // already listening: skipped
  f.desk.user_key(vk::LeftCtrl, true);
  f.tap('K');
  f.desk.user_key(vk::LeftCtrl, false);
  f.tap('J');
  auto input = f.desk.window_input(f.win);
  EXPECT_EQ(std::count(input.begin(), input.end(), "down KeyK"), 0);
  EXPECT_EQ(std::count(input.begin(), input.end(), "up KeyK"), 1);
  EXPECT_EQ(std::count(input.begin(), input.end(), "down KeyJ"), 1);
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.events, (std::vector<std::string>{"down LeftCtrl", "down KeyK", "up KeyK", "up LeftCtrl", "down KeyJ",
                                                  "up KeyJ"}));
  }

  // A new rule while running is grabbed at once.
  f.logic->set_block_rule({"RightAlt"});
  EXPECT_TRUE(f.wait_grabs(1, vk::RightAlt));

  f.runner->stop();
  ASSERT_TRUE(f.runner->wait_idle(5s));
  EXPECT_FALSE(f.runner->is_listening());
  EXPECT_TRUE(f.desk.active_grabs().empty());
  EXPECT_EQ(f.desk.active_watches(), 0u);

  // A later start works again.
  f.logic->should_stop = false;
  f.runner->start();
  ASSERT_TRUE(f.wait_grabs(1));
  EXPECT_TRUE(f.runner->is_listening());
  f.tap(vk::RightAlt);
  input = f.desk.window_input(f.win);
  EXPECT_EQ(std::count(input.begin(), input.end(), "down RightAlt"), 0);
  EXPECT_EQ(std::count(input.begin(), input.end(), "up RightAlt"), 1);
}

TEST(GrabRunner, FailedWatchEndsTheGrab) {
  DesktopFixture f;
  f.desk.fail_watches("no XInput");
  f.runner->start();
  ASSERT_TRUE(f.runner->wait_idle(5s));
  EXPECT_FALSE(f.runner->is_listening());
}

}  // namespace
}  // namespace pelzan::keyhook
