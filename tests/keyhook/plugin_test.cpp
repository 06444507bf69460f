#include "keyhook/plugin.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "framework/testing/harness.hpp"
#include "platform/fake.hpp"

namespace pelzan::keyhook {
namespace {

using namespace std::chrono_literals;
using framework::testing::Harness;
namespace vk = platform::vk;

// The plugin in a headless application with windows "main" and "float-panel", over the fake
// desktop, its hold delays on a fake clock.
struct PluginFixture {
  std::shared_ptr<platform::FakePlatform> desk = std::make_shared<platform::FakePlatform>();
  std::shared_ptr<core::FakeClock> clock;
  std::shared_ptr<KeyhookPlugin> plugin;
  std::unique_ptr<Harness> h;

  explicit PluginFixture(KeyhookOptions options = {}) {
    clock = std::make_shared<core::FakeClock>();
    options.clock = clock;
    options.platform = desk;
    plugin = keyhook_init(std::move(options));
    auto started = Harness::start([this](framework::Builder& b) {
      b.plugin(plugin);
      b.setup([](const framework::App& app) -> std::expected<void, std::string> {
        for (const char* label : {"main", "float-panel"}) {
          framework::WindowConfig c;
          c.label = label;
          if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
        }
        return {};
      });
    });
    if (started) h = std::move(*started);
  }
  ~PluginFixture() {
    clock->advance(1s);  // lets pending delay threads end
  }

  framework::testing::InvokeResult call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return h->invoke("plugin:keyhook|" + cmd, std::move(args));
  }
  bool wait_listening(bool want) {
    for (int i = 0; i < 500; ++i) {
      if (plugin->is_listening() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void hold_right_ctrl() {
    desk->user_key(vk::RightCtrl, true);
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(kHoldDelay);
    for (int i = 0; i < 500 && !plugin->hold_listener()->state().started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(plugin->hold_listener()->state().started);
  }
};

TEST(KeyhookPlugin, CommandsAnswerAsTheFrontEndExpects) {
  PluginFixture f;
  ASSERT_TRUE(f.h);
  EXPECT_EQ(f.call("has_trackpad").json, "false");
  EXPECT_EQ(f.call("is_listening").json, "false");
  EXPECT_EQ(f.call("stop_listen").json, "null");  // nothing running: nothing changes

  auto bad = f.call("set_trigger_paused", {{"paused", "yes"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "invalid args `paused` for command `set_trigger_paused`: invalid type, expected a boolean");
  EXPECT_FALSE(f.call("set_trigger_paused").ok);
  auto bad_list = f.call("set_shortcut_block", {{"shortcuts", {"ctrl+k", 3}}});
  EXPECT_EQ(bad_list.error(), "invalid args `shortcuts` for command `set_shortcut_block`: invalid type, expected a string");
  EXPECT_TRUE(f.plugin->grab_logic().block_rule().empty());  // no state changed

  auto unknown = f.call("nope");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error(), "Command plugin:keyhook|nope not found");

  EXPECT_EQ(f.call("set_shortcut_block", {{"shortcuts", {"ctrl+shift+k", "F5"}}}).json, "null");
  EXPECT_EQ(f.plugin->grab_logic().block_rule(),
            (BlockRule{{"KeyK", {"Ctrl", "Shift"}}, {"F5", {}}}));
  EXPECT_EQ(f.call("clear_block_rule").json, "null");
  EXPECT_TRUE(f.plugin->grab_logic().block_rule().empty());
}

TEST(KeyhookPlugin, GrabStartsStopsAndReportsKeysToSubscribersOnly) {
  PluginFixture f;
  ASSERT_TRUE(f.h);
  auto main_id = f.h->page("main").listen("keyhook:key-event");
  ASSERT_TRUE(main_id) << main_id.error();
  ASSERT_TRUE(f.h->page("float-panel").listen("keyhook:hold"));

  EXPECT_EQ(f.call("start_listen").json, "null");
  ASSERT_TRUE(f.wait_listening(true));
  EXPECT_EQ(f.call("is_listening").json, "true");
  for (int i = 0; i < 500 && f.desk->active_watches() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.desk->active_watches(), 2u);  // the hold listener's and the grab's
  EXPECT_EQ(f.call("start_listen").json, "null");  // skipped

  f.desk->user_key(platform::vk::letter('V'), true);
  ASSERT_TRUE(f.h->page("main").wait_for_delivery("keyhook:key-event"));
  EXPECT_EQ(f.h->page("main").deliveries("keyhook:key-event").front().payload,
            R"({"keycode":"KeyV","rawCode":86,"eventType":"down"})");
  f.desk->user_key(platform::vk::letter('V'), false);
  ASSERT_TRUE(f.h->wait_for_event("keyhook:key-event", 2));
  f.h->flush();
  EXPECT_TRUE(f.h->page("float-panel").deliveries("keyhook:key-event").empty());

  EXPECT_EQ(f.call("stop_listen").json, "null");
  ASSERT_TRUE(f.wait_listening(false));
  f.h->clear_event_log();
  f.desk->user_key(platform::vk::letter('V'), true);
  f.h->flush();
  EXPECT_TRUE(f.h->events_named("keyhook:key-event").empty());

  // And it starts again.
  EXPECT_EQ(f.call("start_listen").json, "null");
  ASSERT_TRUE(f.wait_listening(true));
}

TEST(KeyhookPlugin, HoldEdgesAndPause) {
  PluginFixture f;
  ASSERT_TRUE(f.h);
  f.hold_right_ctrl();
  ASSERT_TRUE(f.h->wait_for_event("keyhook:hold"));
  f.desk->user_key(vk::RightCtrl, false);
  ASSERT_TRUE(f.h->wait_for_event("keyhook:hold", 2));
  auto edges = f.h->events_named("keyhook:hold");
  EXPECT_EQ(edges[0].payload, R"({"state":"down"})");
  EXPECT_EQ(edges[1].payload, R"({"state":"up"})");
  EXPECT_TRUE(edges[0].target.is_any());

  f.h->clear_event_log();
  EXPECT_EQ(f.call("set_trigger_paused", {{"paused", true}}).json, "null");
  f.hold_right_ctrl();
  f.desk->user_key(vk::RightCtrl, false);
  ASSERT_TRUE(f.h->wait_for_event("keyhook:hold"));
  f.h->flush();
  ASSERT_EQ(f.h->events_named("keyhook:hold").size(), 1u);  // the up alone
  EXPECT_EQ(f.h->events_named("keyhook:hold")[0].payload, R"({"state":"up"})");

  f.h->clear_event_log();
  EXPECT_EQ(f.call("set_trigger_paused", {{"paused", false}}).json, "null");
  f.hold_right_ctrl();
  ASSERT_TRUE(f.h->wait_for_event("keyhook:hold"));
  EXPECT_EQ(f.h->events_named("keyhook:hold")[0].payload, R"({"state":"down"})");
  f.desk->user_key(vk::RightCtrl, false);
}

// What becomes of each press reaches the press watch of the options, from the desktop's input.
TEST(KeyhookPlugin, EachPressIsToldAsItHappens) {
  std::mutex mu;
  std::vector<std::string> news;
  KeyhookOptions options;
  options.press_news = [&](const framework::App&, PressNews n, std::uint64_t press, core::SteadyTime) {
    std::lock_guard g(mu);
    news.push_back(std::string(n == PressNews::Pressed ? "pressed " : n == PressNews::Held ? "held " : "nothing ") +
                   std::to_string(press));
  };
  PluginFixture f(std::move(options));
  ASSERT_TRUE(f.h);
  f.hold_right_ctrl();
  f.desk->user_key(vk::RightCtrl, false);
  f.desk->user_key(vk::RightCtrl, true);  // Right Ctrl+C: a chord
  f.desk->user_key(vk::letter('C'), true);
  f.desk->user_key(vk::letter('C'), false);
  f.desk->user_key(vk::RightCtrl, false);
  std::lock_guard g(mu);
  EXPECT_EQ(news, (std::vector<std::string>{"pressed 1", "held 1", "pressed 2", "nothing 2"}));
}

TEST(KeyhookPlugin, TriggerPreferencesAreRecorded) {
  KeyhookPlugin plugin({});
  plugin.set_hold_trigger("dictationKey");
  EXPECT_EQ(plugin.hold_trigger(), 2);
  plugin.set_hold_trigger("Fn");
  EXPECT_EQ(plugin.hold_trigger(), 0);
  plugin.set_hold_trigger("rightOption");
  EXPECT_EQ(hold_trigger_name(plugin.hold_trigger()), "rightOption");

  plugin.set_three_finger_hold(true);
  EXPECT_TRUE(plugin.three_finger_hold());

  plugin.set_custom_trigger({"KeyK", "ControlLeft"});
  ASSERT_TRUE(plugin.custom_trigger());
  EXPECT_EQ(custom_trigger_key_names(*plugin.custom_trigger()), (std::vector<std::string>{"ControlLeft", "KeyK"}));
  plugin.set_custom_trigger({"KeyK"});  // refused: the slot empties
  EXPECT_FALSE(plugin.custom_trigger());
  plugin.set_custom_trigger({"AltRight"});
  plugin.set_custom_trigger({});
  EXPECT_FALSE(plugin.custom_trigger());
}

}  // namespace
}  // namespace pelzan::keyhook
