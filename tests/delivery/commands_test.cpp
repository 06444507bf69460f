// The delivery commands through the real dispatcher: the paste, and pelzan_deliver's usage
// event only after a successful paste.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/paths.hpp"
#include "delivery/commands.hpp"
#include "delivery/paste.hpp"
#include "dictation/event_log.hpp"
#include "dictation/review_card.hpp"
#include "dispatch/fixture.hpp"
#include "platform/fake.hpp"

namespace pelzan::delivery {
namespace {

using dispatch::testing::Json;
using platform::FakePlatform;

class DeliveryCommands : public dispatch::testing::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    dictation::reset_event_state_for_tests();
    platform::WindowInfo w;
    w.pid = 4242;
    w.instance = "gedit";
    w.class_name = "Gedit";
    editor = desk->add_window(w);
    desk->set_active(editor);
    ClipboardDelivery::Options o;
    o.platform = desk;
    o.clock = clock;
    o.chord_sleep = [](core::Millis) {};
    delivery = std::make_shared<ClipboardDelivery>(o);
    dispatch::testing::StartOptions so;
    so.configure = [this](framework::Builder& b) { manage_clipboard_delivery(b, delivery); };
    start(so);
    // The event log lies in the application data folder, which the preferences store names
    // at start-up in the real program.
    ASSERT_TRUE(config::init_app_data_dir());
  }
  void TearDown() override {
    dictation::reset_review_card_for_tests();
    DispatchTest::TearDown();
    delivery.reset();
    dictation::reset_event_state_for_tests();
  }

  std::vector<Json> events() {
    std::vector<Json> out;
    auto dir = config::app_data_dir();
    if (!dir) return out;
    std::ifstream in(*dir / "pelzan-events.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::shared_ptr<FakePlatform> desk = std::make_shared<FakePlatform>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<ClipboardDelivery> delivery;
  platform::WindowId editor = 0;
};

TEST_F(DeliveryCommands, SimulateInputPastes) {
  auto r = invoke("simulate_input", {{"text", "你好"}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value(), nullptr);
  EXPECT_EQ(desk->window_text(editor), "你好");
  EXPECT_FALSE(invoke("simulate_input", Json::object()).ok);
}

TEST_F(DeliveryCommands, DeliverPastesAndWritesTheDictationEvent) {
  auto r = invoke("pelzan_deliver",
                  {{"payload", {{"jevManaged", false}, {"text", "héllo"}, {"raw", "hello"}, {"sceneId", "s1"}, {"speechSecs", 1.5}}}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(desk->window_text(editor), "héllo");
  EXPECT_TRUE(dictation::fallback_watch_active());
  auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "dictation");
  EXPECT_EQ(lines[0]["selectionChars"], 5);
  EXPECT_EQ(lines[0]["speechSecs"], 1.5);
  EXPECT_EQ(lines[0]["sceneId"], "s1");
  ASSERT_TRUE(pick_app_handle());
}

TEST_F(DeliveryCommands, AFailedPasteWritesNoEventButTheWatchStaysArmed) {
  desk->fail_clipboard_writes("owner lost");
  auto r = invoke("pelzan_deliver", {{"payload", {{"text", "x"}, {"raw", "x"}, {"sceneId", "s"}, {"speechSecs", 0}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Failed to set clipboard text: owner lost");
  EXPECT_TRUE(dictation::fallback_watch_active());
  EXPECT_TRUE(events().empty());
}

// A paste that nothing took leaves the text on the clipboard, and the floating panel says so
// (then hides after its 1200 ms); a failure that left nothing on the clipboard tells nothing.
TEST_F(DeliveryCommands, APasteNothingTookIsToldOnTheFloatingPanel) {
  framework::WindowConfig panel;
  panel.label = "float-panel";
  panel.url = "float.html";
  panel.visible = true;
  panel.focusable = false;
  ASSERT_TRUE(h().app().create_window(panel));
  const Json payload = {{"text", "dictated"}, {"raw", "dictated"}, {"sceneId", "s"}, {"speechSecs", 1}};

  desk->fail_clipboard_writes("owner lost");
  ASSERT_FALSE(invoke("pelzan_deliver", {{"payload", payload}}).ok);
  desk->fail_clipboard_writes(std::nullopt);
  EXPECT_TRUE(h().events_named("pelzan-clipboard-copied").empty());

  desk->observe_reads(true);
  desk->refuse_pastes(editor);
  auto r = invoke("pelzan_deliver", {{"payload", payload}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), kPasteNotTaken);
  EXPECT_EQ(desk->clipboard_contents().text(), "dictated");
  const auto notices = h().events_named("pelzan-clipboard-copied");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload, "\"notInserted\"");
  // The timers hand their window work to a blocking worker: wait (really) a moment for it.
  auto hides_within = [&](std::chrono::milliseconds real) {
    const auto until = std::chrono::steady_clock::now() + real;
    std::size_t n = 0;
    while ((n = h().events_named("float-panel-hide").size()) == 0 && std::chrono::steady_clock::now() < until) {
      h().flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return n;
  };
  h().clock().advance(std::chrono::milliseconds(1190));
  EXPECT_EQ(hides_within(std::chrono::milliseconds(100)), 0u);
  h().clock().advance(std::chrono::milliseconds(20));
  EXPECT_EQ(hides_within(std::chrono::milliseconds(3000)), 1u);
  EXPECT_EQ(h().events_named("float-panel-hide")[0].payload, "\"clipboard-copied\"");
}

// On a Wayland desktop that takes no keys from the program for its own windows, a dictation
// while a Wayland window has the focus is copied: no key, the text stays, the panel says so.
TEST_F(DeliveryCommands, OnADesktopWithoutKeysForItsWindowsTheDictationIsCopiedAndTold) {
  framework::WindowConfig panel;
  panel.label = "float-panel";
  panel.url = "float.html";
  panel.visible = true;
  panel.focusable = false;
  ASSERT_TRUE(h().app().create_window(panel));
  desk->set_session({platform::SessionKind::Wayland, "GNOME", platform::TriggerMechanism::X11Only,
                     platform::PasteMechanism::ClipboardOnly, "the user declined the request to send keys"});
  desk->set_active(std::nullopt);
  desk->user_copies("the user's copy");
  auto r = invoke("pelzan_deliver",
                  {{"payload", {{"text", "dictated"}, {"raw", "dictated"}, {"sceneId", "s"}, {"speechSecs", 1}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), kPasteClipboardOnly);
  EXPECT_TRUE(desk->actions().empty());
  EXPECT_EQ(desk->clipboard_contents().text(), "dictated");
  const auto notices = h().events_named("pelzan-clipboard-copied");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload, "\"notInserted\"");
}

// Dictations in a row into one field: the next one continues the last one (a space between,
// the event counting the dictated text alone) until the user presses a key or clicks, or the
// focus goes to another window; where the desktop shows no keys (sway), only for a short while.
TEST_F(DeliveryCommands, ADictationThatContinuesTheLastOneInItsFieldIsJoinedByASpace) {
  auto deliver = [&](const std::string& text) {
    auto r = invoke("pelzan_deliver", {{"payload", {{"text", text}, {"raw", text}, {"sceneId", "s"}, {"speechSecs", 1}}}});
    EXPECT_TRUE(r.ok) << r.error();
  };
  deliver("I went home again");
  deliver("the dog is sleeping.");
  EXPECT_EQ(desk->window_text(editor), "I went home again the dog is sleeping.");
  deliver("我回家了");
  deliver("然后睡觉");
  EXPECT_EQ(desk->window_text(editor), "I went home again the dog is sleeping.我回家了然后睡觉");
  const auto lines = events();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["selectionChars"], 20);

  desk->set_window_text(editor, "Dear Sam");
  desk->user_key(platform::vk::End, true);
  desk->user_key(platform::vk::End, false);
  deliver("thanks");
  EXPECT_EQ(desk->window_text(editor), "Dear Samthanks");
  // The trigger key and the program's own paste keys are no presses of the user's.
  desk->user_key(platform::vk::RightCtrl, true);
  desk->user_key(platform::vk::RightCtrl, false);
  deliver("for the letter");
  EXPECT_EQ(desk->window_text(editor), "Dear Samthanks for the letter");

  platform::WindowInfo w;
  w.pid = 4343;
  w.instance = "mousepad";
  const auto other = desk->add_window(w);
  desk->set_active(other);
  deliver("a new note");
  EXPECT_EQ(desk->window_text(other), "a new note");

  // sway: the keys of Wayland windows are not seen, so only a dictation soon after continues.
  desk->set_session({platform::SessionKind::Wayland, "sway", platform::TriggerMechanism::SwayIpc,
                     platform::PasteMechanism::VirtualKeyboard, ""});
  clock->advance(std::chrono::seconds(5));
  deliver("goes on");
  EXPECT_EQ(desk->window_text(other), "a new note goes on");
  clock->advance(kUnseenInputContinues + std::chrono::seconds(1));
  deliver("later");
  EXPECT_EQ(desk->window_text(other), "a new note goes onlater");
}

TEST_F(DeliveryCommands, APayloadWithoutSpeechSecsPastesNothing) {
  auto r = invoke("pelzan_deliver", {{"payload", {{"text", "x"}, {"raw", "x"}, {"sceneId", "s"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error().find("speechSecs"), std::string::npos) << r.error();
  EXPECT_TRUE(desk->actions().empty());
  EXPECT_FALSE(dictation::fallback_watch_active());
}

TEST_F(DeliveryCommands, OurOwnWindowInFrontIsNotForeign) {
  platform::WindowInfo w;
  w.pid = static_cast<std::uint32_t>(::getpid());
  w.instance = "pelzan";
  w.class_name = "Pelzan";
  desk->set_active(desk->add_window(w));
  EXPECT_FALSE(foreground_owner(h().app()).foreign);
  desk->set_active(editor);
  auto owner = foreground_owner(h().app());
  EXPECT_TRUE(owner.foreign);
  EXPECT_EQ(owner.pid, 4242u);
}

}  // namespace
}  // namespace pelzan::delivery
