// The desktop portal's roads against a portal of the tests' own (tests/platform/portal/fake_portal.py)
// on a private session bus: it speaks org.freedesktop.portal.GlobalShortcuts and RemoteDesktop as
// documented, with their Request and Session objects, and records what it was sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "platform/foreground.hpp"
#include "platform/portal.hpp"
#include "platform/testing/fake_portal.hpp"
#include "platform/testing/x_session.hpp"
#include "support/env.hpp"

#include <linux/input-event-codes.h>

namespace pelzan::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using namespace std::chrono_literals;

// One private session bus for the whole program; each case starts a portal of its own on it.
class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("portal");
    auto bus = testing::PrivateBus::start(dir_->path());
    if (!bus) {
      skip_ = bus.error();
      return;
    }
    bus_ = bus->release();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    state_ = dir_->path() / ("state-" + std::to_string(++cases_) + ".json");
  }
  void TearDown() override { portal_.reset(); }

  // Starts the portal; `args` choose how it answers.
  void start_portal(std::vector<std::string> args = {}) {
    portal_.reset();
    auto portal = testing::FakePortal::start(bus_->address(), state_, args, dir_->path() / "portal.log");
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }

  PortalOptions options() {
    PortalOptions o;
    o.bus_address = bus_->address();
    o.call_timeout = 5s;
    o.answer_timeout = 5s;
    return o;
  }

  // Tells the portal to emit Activated or Deactivated for a shortcut.
  void signal(const char* method, const std::string& id) {
    ASSERT_TRUE(std::string_view(method) == "Activate" ? portal_->activate(id) : portal_->deactivate(id));
  }
  // Every call the portal got, in order.
  nlohmann::json calls() { return portal_->calls(); }
  nlohmann::json calls_of(std::string_view method) { return portal_->calls_of(method); }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testing::PrivateBus* bus_ = nullptr;
  static inline std::string skip_;
  static inline int cases_ = 0;
  fs::path state_;
  std::unique_ptr<testing::FakePortal> portal_;
};

const KeyCombo kRightCtrl{vk::RightCtrl, false, std::nullopt};

// ---- GlobalShortcuts

TEST_F(PortalTest, BoundShortcutHandsPressAndReleaseToItsHandler) {
  start_portal();
  auto keys = open_portal_shortcuts(options());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ((*keys)->mechanism(), TriggerMechanism::PortalShortcuts);
  std::mutex mutex;
  std::vector<bool> seen;
  auto binding = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [&](KeyEdge edge) {
    std::lock_guard l(mutex);
    seen.push_back(edge == KeyEdge::Pressed);
  });
  ASSERT_TRUE(binding) << binding.error();
  auto bound = calls_of("BindShortcuts");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["shortcuts"], nlohmann::json::parse(R"([{"id":"dictate","description":"Hold to dictate","trigger":"Control_R"}])"));

  signal("Activate", "dictate");
  signal("Activate", "another");  // not ours: nothing
  signal("Deactivate", "dictate");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mutex);
    return seen.size() >= 2;
  }));
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }

  // A second shortcut is bound with the first still in the set; a dropped binding hears nothing.
  std::atomic<int> escapes{0};
  auto escape = (*keys)->bind("cancel", "Cancel", KeyCombo{vk::Escape, false, std::nullopt}, [&](KeyEdge) { ++escapes; });
  ASSERT_TRUE(escape) << escape.error();
  bound = calls_of("BindShortcuts");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1]["shortcuts"].size(), 2u);
  binding->reset();
  signal("Activate", "dictate");
  signal("Activate", "cancel");
  ASSERT_TRUE(eventually([&] { return escapes.load() == 1; }));
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(seen.size(), 2u);
  }

  // An id bound again keeps its newer handler when the older binding is dropped.
  std::atomic<int> again{0};
  auto rebound = (*keys)->bind("cancel", "Cancel", KeyCombo{vk::Escape, false, std::nullopt}, [&](KeyEdge) { ++again; });
  ASSERT_TRUE(rebound) << rebound.error();
  escape->reset();
  signal("Activate", "cancel");
  ASSERT_TRUE(eventually([&] { return again.load() == 1; }));
  EXPECT_EQ(escapes.load(), 1);
}

TEST_F(PortalTest, ShortcutsThatCannotBeBoundSayWhy) {
  struct Case {
    const char* mode;
    bool opens;        // the session is made; the binding fails
    const char* error;
  };
  for (const Case& c : {Case{"decline", true, "the user declined the request to bind the shortcut"},
                        Case{"end", true, "the desktop ended the request to bind the shortcut without an answer (response 2)"},
                        Case{"silent", true, "the desktop did not answer the request to bind the shortcut within 300 ms"},
                        Case{"missing", false, "the desktop portal offers no org.freedesktop.portal.GlobalShortcuts"}}) {
    SCOPED_TRACE(c.mode);
    start_portal({"--shortcuts", c.mode});
    auto o = options();
    o.answer_timeout = 300ms;
    auto keys = open_portal_shortcuts(o);
    if (!c.opens) {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().rfind(c.error, 0), 0u) << keys.error();
      continue;
    }
    ASSERT_TRUE(keys) << keys.error();
    auto binding = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [](KeyEdge) {});
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error(), c.error);
    // A request left unanswered is closed.
    if (std::string_view(c.mode) == "silent") {
      auto closed = calls_of("Close");
      ASSERT_FALSE(closed.empty());
      EXPECT_NE(closed[0]["path"].get<std::string>().find("/request/"), std::string::npos);
    }
  }
}

TEST_F(PortalTest, TriggerTextsFollowTheShortcutNames) {
  EXPECT_EQ(portal_trigger_text(kRightCtrl), "Control_R");
  EXPECT_EQ(portal_trigger_text(KeyCombo{'D', false, ModCtrl | ModShift}), "CTRL+SHIFT+d");
  EXPECT_EQ(portal_trigger_text(KeyCombo{vk::F1 + 8, false, ModSuper}), "LOGO+F9");
  EXPECT_EQ(portal_trigger_text(KeyCombo{0, true, std::nullopt}), std::nullopt);
}

// ---- RemoteDesktop

struct TokenStore {
  std::optional<std::string> kept;
  int saves = 0;
  void into(PortalOptions& o) {
    o.load_token = [this] { return kept; };
    o.save_token = [this](const std::string& token) {
      kept = token;
      ++saves;
    };
  }
};

TEST_F(PortalTest, KeyboardIsAskedOnceAndRestoredWithTheKeptToken) {
  start_portal();
  TokenStore store;
  auto o = options();
  store.into(o);
  {
    auto keyboard = open_portal_keyboard(o);
    ASSERT_TRUE(keyboard) << keyboard.error();
  }
  auto selected = calls_of("SelectDevices");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["types"], 1);
  EXPECT_EQ(selected[0]["persist_mode"], 2);
  EXPECT_TRUE(selected[0]["restore_token"].is_null());
  EXPECT_EQ(calls_of("Start")[0]["dialog"], true);
  ASSERT_TRUE(store.kept);
  EXPECT_EQ(store.saves, 1);

  // The next start: the portal is started anew (the desktop kept the allowance) and declines
  // whatever it would have to ask; the kept token spares the question.
  const std::string first = *store.kept;
  start_portal({"--keyboard", "decline"});
  auto keyboard = open_portal_keyboard(o);
  ASSERT_TRUE(keyboard) << keyboard.error();
  selected = calls_of("SelectDevices");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["restore_token"], first);
  EXPECT_EQ(calls_of("Start")[0]["dialog"], false);
  // The desktop hands out a new token with each start: that one is kept for the next.
  EXPECT_EQ(store.saves, 2);
  EXPECT_NE(*store.kept, first);
}

// The keyboard's handler of the desktop's Closed is freed on the bus's own thread after it is
// unsubscribed: it must not own the bus, or the bus could end on its own thread, which cannot wait
// for itself ("Resource deadlock avoided"). Many keyboards come and go; each is let go at once.
TEST_F(PortalTest, AKeyboardLetGoEndsItsBusFromTheThreadThatLetItGo) {
  start_portal();
  TokenStore store;
  auto o = options();
  store.into(o);
  for (int i = 0; i < 40; ++i) {
    auto keyboard = open_portal_keyboard(o);
    ASSERT_TRUE(keyboard) << keyboard.error();
    auto keys = (*keyboard)->create();
    ASSERT_TRUE(keys) << keys.error();
  }
  EXPECT_EQ(calls_of("Start").size(), 40u);
}

TEST_F(PortalTest, KeyboardThatIsNotAllowedSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  for (const Case& c : {Case{{"--keyboard", "decline"}, "the user declined the request to send keys"},
                        Case{{"--keyboard", "silent"}, "the desktop did not answer the request to send keys within 300 ms"},
                        Case{{"--keyboard", "missing"}, "the desktop portal offers no org.freedesktop.portal.RemoteDesktop"}}) {
    SCOPED_TRACE(c.args[1]);
    start_portal(c.args);
    TokenStore store;
    auto o = options();
    o.answer_timeout = 300ms;
    store.into(o);
    auto keyboard = open_portal_keyboard(o);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error().rfind(c.error, 0), 0u) << keyboard.error();
    EXPECT_EQ(store.saves, 0);
  }
  // A portal before persistence (version 1) is asked without a token, and asked each start.
  start_portal({"--keyboard-version", "1"});
  TokenStore store;
  store.kept = "from-an-earlier-portal";
  auto o = options();
  store.into(o);
  ASSERT_TRUE(open_portal_keyboard(o));
  auto selected = calls_of("SelectDevices");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_TRUE(selected[0]["restore_token"].is_null());
  EXPECT_TRUE(selected[0]["persist_mode"].is_null());
}

TEST_F(PortalTest, PasteChordsGoOutAsKeys) {
  start_portal();
  auto keyboard = open_portal_keyboard(options());
  ASSERT_TRUE(keyboard) << keyboard.error();
  struct Case {
    bool terminal;
    nlohmann::json keys;
  };
  const auto V = static_cast<int>(keysym_for_char(U'v'));
  for (const Case& c : {Case{false, {{"keycode", KEY_LEFTCTRL, true}, {"keysym", V, true}, {"keysym", V, false}, {"keycode", KEY_LEFTCTRL, false}}},
                        Case{true, {{"keycode", KEY_LEFTSHIFT, true}, {"keycode", KEY_INSERT, true}, {"keycode", KEY_INSERT, false}, {"keycode", KEY_LEFTSHIFT, false}}}}) {
    SCOPED_TRACE(c.terminal ? "terminal" : "other window");
    const std::size_t before = calls().size();
    auto synth = (*keyboard)->create();
    ASSERT_TRUE(synth) << synth.error();
    const PasteChord chord = paste_chord(c.terminal);
    for (auto key : chord.modifiers) ASSERT_TRUE((*synth)->press(key));
    ASSERT_TRUE(chord.key != 0 ? (*synth)->click(chord.key) : (*synth)->click_char(chord.character));
    for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) ASSERT_TRUE((*synth)->release(*it));
    nlohmann::json sent = nlohmann::json::array();
    auto all = calls();
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto& k = all[i];
      const char* kind = k.contains("keycode") ? "keycode" : "keysym";
      sent.push_back({kind, k[kind], k["pressed"]});
    }
    EXPECT_EQ(sent, c.keys);
  }
  // A synthesizer dropped with a key down lets go of it.
  {
    auto synth = (*keyboard)->create();
    ASSERT_TRUE(synth);
    ASSERT_TRUE((*synth)->press(vk::Control));
  }
  auto last = calls().back();
  EXPECT_EQ(last["keycode"], KEY_LEFTCTRL);
  EXPECT_EQ(last["pressed"], false);
}

}  // namespace
}  // namespace pelzan::platform
