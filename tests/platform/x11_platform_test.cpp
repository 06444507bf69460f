// The X11 back end against a private Xvfb desktop with openbox and test windows of our own.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/testing/clipboard_manager.hpp"
#include "platform/testing/x_display.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/testing/x_suite.hpp"
#include "platform/x11.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pelzan::platform {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::XSession;
using testing::eventually;

class X11Platform : public testing::XSessionSuite {
 protected:
  void SetUp() override {
    XSessionSuite::SetUp();
    if (IsSkipped()) return;
    auto p = open_x11_platform(session().display());
    ASSERT_TRUE(p) << p.error();
    platform_ = std::move(*p);
  }

  std::unique_ptr<Platform> open_other() {
    auto p = open_x11_platform(session().display());
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<TestWindow> open_window(TestWindow::Options options = {}) {
    return open_active_window(*platform_, std::move(options));
  }

  static void chord(InputSynthesizer& s, const PasteChord& c) {
    for (auto m : c.modifiers) ASSERT_TRUE(s.press(m));
    ASSERT_TRUE(c.key != 0 ? s.click(c.key) : s.click_char(c.character));
    for (auto it = c.modifiers.rbegin(); it != c.modifiers.rend(); ++it) ASSERT_TRUE(s.release(*it));
  }

  std::unique_ptr<Platform> platform_;
};

TEST_F(X11Platform, ClipboardTextReachesAnotherClientAndTheCounterMoves) {
  auto other = open_other();
  ASSERT_TRUE(other);
  Clipboard& ours = platform_->clipboard();
  Clipboard& theirs = other->clipboard();

  std::uint32_t start = ours.change_count(), their_start = theirs.change_count();
  auto c1 = ours.set_text("Grüße, 世界");
  ASSERT_TRUE(c1) << c1.error();
  EXPECT_EQ(*c1, start + 1);  // already counts our own write
  EXPECT_EQ(theirs.read_text().value(), "Grüße, 世界");
  EXPECT_EQ(ours.read_text().value(), "Grüße, 世界");

  auto c2 = ours.set_text("second");
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, *c1 + 1);  // a write while we already own it counts too
  EXPECT_EQ(theirs.change_count(), their_start + 2);

  // Another client takes the clipboard: our counter moves, and we read its text.
  ASSERT_TRUE(theirs.set_text("theirs"));
  EXPECT_EQ(ours.change_count(), *c2 + 1);
  EXPECT_EQ(ours.read_text().value(), "theirs");

  // Large data goes in increments.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(ours.set_text(big));
  auto read = theirs.read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->has_value() && **read == big);

  ASSERT_TRUE(ours.clear());
  EXPECT_EQ(theirs.read_text().value(), std::nullopt);
  EXPECT_EQ(ours.change_count(), *c2 + 3);
}

// The owner's end: a clipboard manager takes the content, so it outlives the owner's
// connection; with no manager, or one that does not answer, the owner still gets away within
// its bound.
TEST_F(X11Platform, AClipboardManagerKeepsTheContentAfterItsOwnerHasGone) {
  EXPECT_EQ(platform_->clipboard().hand_over_to_manager(2s).outcome, ClipboardHandOver::NotOwner);
  auto manager = testing::ClipboardManager::start(session().display());
  ASSERT_TRUE(manager) << manager.error();
  auto owner = open_other();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->clipboard().set_text("kept after exit ✓"));
  const auto saved = owner->clipboard().hand_over_to_manager(2s);
  EXPECT_EQ(saved.outcome, ClipboardHandOver::Saved);
  EXPECT_EQ(saved.owner_after, ClipboardOwner::Manager);  // it serves what it saved
  EXPECT_EQ((*manager)->requests(), 1);
  EXPECT_EQ((*manager)->saved()["UTF8_STRING"], "kept after exit ✓");
  owner.reset();  // its connection closes, as at the program's end
  EXPECT_EQ(platform_->clipboard().read_text().value(), std::optional<std::string>("kept after exit ✓"));
}

TEST_F(X11Platform, WithoutAnAnsweringManagerTheOwnerEndsWithinItsBound) {
  {
    auto owner = open_other();
    ASSERT_TRUE(owner->clipboard().set_text("goes with its owner"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(owner->clipboard().hand_over_to_manager(2s).outcome, ClipboardHandOver::NoManager);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  EXPECT_TRUE(eventually([&] { return platform_->clipboard().read_text().value_or("x") == std::nullopt; }));

  auto hung = testing::ClipboardManager::start(session().display(), {.answer = false});
  ASSERT_TRUE(hung) << hung.error();
  auto owner = open_other();
  ASSERT_TRUE(owner->clipboard().set_text("nobody takes this"));
  const auto start = std::chrono::steady_clock::now();
  const auto report = owner->clipboard().hand_over_to_manager(300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.outcome, ClipboardHandOver::NoAnswer);
  EXPECT_EQ(report.owner_after, ClipboardOwner::Program);
  EXPECT_EQ(report.manager_read, false);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ((*hung)->requests(), 1);
}

// A real manager that never answers SAVE_TARGETS: the hand-over reports that it had read the
// content and that the owner still held the clipboard, and the text outlives its owner anyway.
TEST_F(X11Platform, Xfce4ClipmanKeepsWhatItReadThoughItNeverAnswers) {
  auto clipman = testing::start_xfce4_clipman(session());
  ASSERT_TRUE(clipman) << clipman.error();
  auto owner = open_other();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->clipboard().set_text("kept by xfce4-clipman ✓"));
  // It reads a new owner's text as soon as it sees the change.
  ClipboardHandOverReport report;
  ASSERT_TRUE(eventually(
      [&] {
        report = owner->clipboard().hand_over_to_manager(200ms);
        return report.manager_read == true;
      },
      10s));
  EXPECT_EQ(report.outcome, ClipboardHandOver::NoAnswer);
  EXPECT_EQ(report.owner_after, ClipboardOwner::Program);
  owner.reset();
  std::optional<std::string> text;
  EXPECT_TRUE(eventually([&] { return (text = platform_->clipboard().read_text().value_or(std::nullopt)) == "kept by xfce4-clipman ✓"; }))
      << text.value_or("<none>");
}

TEST_F(X11Platform, SnapshotAndRestoreKeepEveryFormat) {
  auto other = open_other();
  ASSERT_TRUE(other);
  // Another application offers an image, a file list, a 32-bit target and text.
  ClipboardSnapshot offered;
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2, 3, 0xFF};
  offered.formats.push_back({"image/png", "image/png", 8, png});
  std::string uris = "file:///tmp/a.txt\r\n";
  offered.formats.push_back({"text/uri-list", "text/uri-list", 8, {uris.begin(), uris.end()}});
  offered.formats.push_back({"_PELZAN_NUMBERS", "CARDINAL", 32, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}});
  offered.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, {'h', 'i'}});
  ASSERT_TRUE(other->clipboard().restore(offered));

  auto saved = platform_->clipboard().snapshot();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, offered);

  ASSERT_TRUE(platform_->clipboard().set_text("dictated"));
  EXPECT_EQ(other->clipboard().read_text().value(), "dictated");
  ASSERT_TRUE(platform_->clipboard().restore(*saved));

  auto again = other->clipboard().snapshot();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, offered);

  // An empty snapshot empties the clipboard.
  ASSERT_TRUE(platform_->clipboard().restore(ClipboardSnapshot{}));
  EXPECT_TRUE(other->clipboard().snapshot().value().empty());
}

TEST_F(X11Platform, PastingTypingAndThePrimarySelectionInATestWindow) {
  auto w = open_window({.text = "hello "});
  ASSERT_TRUE(w);
  auto active = platform_->foreground().active_window().value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->pid, static_cast<std::uint32_t>(w->pid()));
  EXPECT_EQ(active->instance, "pelzan-test");
  EXPECT_EQ(active->class_name, "PelzanTest");
  EXPECT_EQ(active->title, "Pelzan test window");

  ASSERT_TRUE(platform_->clipboard().set_text("wörld"));
  auto synth = platform_->synthesizers().create();
  ASSERT_TRUE(synth) << synth.error();
  chord(**synth, paste_chord_for(active));
  EXPECT_TRUE(w->wait_for_text("hello wörld")) << w->describe();

  // Characters the layout lacks are typed through a borrowed key.
  ASSERT_TRUE((*synth)->type_text(" Ab€!"));
  EXPECT_TRUE(w->wait_for_text("hello wörld Ab€!")) << w->describe();

  ASSERT_TRUE(w->select(6, 6));
  EXPECT_EQ(platform_->clipboard().read_primary_text().value(), "wörld");

  // The window copies its selection on Ctrl+C: the counter moves and we read the copy.
  std::uint32_t before = platform_->clipboard().change_count();
  ASSERT_TRUE((*synth)->press(vk::Control));
  ASSERT_TRUE((*synth)->click_char(U'c'));
  ASSERT_TRUE((*synth)->release(vk::Control));
  EXPECT_TRUE(eventually([&] { return platform_->clipboard().change_count() != before; })) << w->describe();
  EXPECT_EQ(platform_->clipboard().read_text().value(), "wörld");
}

// The test window in terminal mode pastes as xterm does: Shift+Insert, from PRIMARY.
TEST_F(X11Platform, TerminalWindowsPasteThePrimarySelectionOnShiftInsert) {
  auto w = open_window({.instance = "xterm", .class_name = "XTerm", .title = "bash", .terminal = true});
  ASSERT_TRUE(w);
  auto active = platform_->foreground().active_window().value();
  ASSERT_TRUE(active);
  PasteChord c = paste_chord_for(active);
  EXPECT_EQ(c, paste_chord(true));
  ASSERT_TRUE(platform_->clipboard().set_text("not this"));
  ASSERT_TRUE(platform_->clipboard().set_primary_text("ls -l"));
  auto synth = platform_->synthesizers().create().value();
  chord(*synth, c);
  EXPECT_TRUE(w->wait_for_text("ls -l")) << w->describe();
}

// PRIMARY has its own owner and counter: our text replaces another program's selection, and
// giving it up leaves a selection made since alone.
TEST_F(X11Platform, ThePrimarySelectionIsOfferedAndGivenUp) {
  auto w = open_window({.text = "hello world"});
  ASSERT_TRUE(w);
  auto other = open_other();
  ASSERT_TRUE(other);
  Clipboard& ours = platform_->clipboard();
  const std::uint32_t clipboard_before = ours.change_count();
  ASSERT_TRUE(w->select(6, 5));
  ASSERT_TRUE(eventually([&] { return ours.read_primary_text().value_or(std::nullopt) == "world"; }));

  const std::uint32_t before = ours.primary_change_count();
  auto q = ours.set_primary_text("dictated");
  ASSERT_TRUE(q) << q.error();
  EXPECT_NE(*q, before);
  EXPECT_EQ(other->clipboard().read_primary_text().value(), "dictated");
  EXPECT_EQ(ours.read_primary_text().value(), "dictated");
  EXPECT_EQ(ours.change_count(), clipboard_before) << "the CLIPBOARD's counter moved with PRIMARY";

  ASSERT_TRUE(ours.clear_primary());
  EXPECT_EQ(other->clipboard().read_primary_text().value(), std::nullopt);
  EXPECT_NE(ours.primary_change_count(), *q);

  // A selection of another program is not ours to give up.
  ASSERT_TRUE(w->select(0, 5));
  ASSERT_TRUE(eventually([&] { return other->clipboard().read_primary_text().value_or(std::nullopt) == "hello"; }));
  ASSERT_TRUE(ours.clear_primary());
  EXPECT_EQ(other->clipboard().read_primary_text().value(), "hello");
}

// The read watch: a window that pastes is a read, one whose paste keys ask for nothing is not,
// and neither is a clipboard manager or a monitor reading every new owner's text.
TEST_F(X11Platform, TheReadWatchCountsPastesAndNotWatchers) {
  auto manager = testing::ClipboardManager::start(session().display(), {.watch = true});
  ASSERT_TRUE(manager) << manager.error();
  Clipboard& clipboard = platform_->clipboard();
  auto synth = platform_->synthesizers().create();
  ASSERT_TRUE(synth) << synth.error();
  {
    // The manager reads the text while the keys go out: it is known by its client (it asks
    // through another window than the one that holds CLIPBOARD_MANAGER), not as a watcher.
    auto w = open_window({.title = "takes nothing", .takes_pastes = false});
    ASSERT_TRUE(w);
    const int manager_read = (*manager)->texts_read();
    ASSERT_TRUE(clipboard.set_read_watch(ReadWatch::Learning));
    auto counted = clipboard.set_read_watch(ReadWatch::Counting);
    ASSERT_TRUE(counted);
    ASSERT_TRUE(clipboard.set_text("read by the manager"));
    ASSERT_TRUE(eventually([&] { return (*manager)->texts_read() > manager_read; }));
    chord(**synth, paste_chord(false));
    EXPECT_FALSE(clipboard.wait_for_read(*counted, 750ms));
    ASSERT_TRUE(clipboard.set_read_watch(ReadWatch::Off));
  }

  auto monitor = testing::ClipboardManager::start(session().display(), {.watch = true, .own_manager_selection = false});
  ASSERT_TRUE(monitor) << monitor.error();

  struct Case {
    const char* name;
    bool takes_pastes;
  };
  for (const Case& c : {Case{"refuses", false}, Case{"pastes", true}}) {
    SCOPED_TRACE(c.name);
    auto w = open_window({.title = c.name, .takes_pastes = c.takes_pastes});
    ASSERT_TRUE(w);
    const int monitor_read = (*monitor)->texts_read(), manager_read = (*manager)->texts_read();
    ASSERT_TRUE(clipboard.set_read_watch(ReadWatch::Learning));
    ASSERT_TRUE(clipboard.set_text(std::string("text for the window that ") + c.name));
    // The monitor asks before any key goes out: it is learnt as a watcher.
    ASSERT_TRUE(eventually([&] { return (*monitor)->texts_read() > monitor_read; }));
    auto counted = clipboard.set_read_watch(ReadWatch::Counting);
    ASSERT_TRUE(counted);
    ASSERT_TRUE(eventually([&] { return (*manager)->texts_read() > manager_read; }));
    chord(**synth, paste_chord(false));
    EXPECT_EQ(clipboard.wait_for_read(*counted, 750ms), c.takes_pastes) << w->describe();
    if (c.takes_pastes) {
      EXPECT_TRUE(w->wait_for_text("text for the window that pastes")) << w->describe();
    }
    EXPECT_EQ(w->text(), c.takes_pastes ? "text for the window that pastes" : "");
    ASSERT_TRUE(clipboard.set_read_watch(ReadWatch::Off));
  }
}

TEST_F(X11Platform, ActivatingAWindowBringsItToTheFront) {
  auto first = open_window({.title = "first"});
  auto second = open_window({.title = "second"});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(platform_->foreground().activate(first->id()));
  EXPECT_TRUE(eventually([&] {
    auto a = platform_->foreground().active_window();
    return a && *a && (*a)->id == first->id();
  }));
  EXPECT_EQ(platform_->foreground().describe(second->id()).value().title, "second");
  EXPECT_FALSE(platform_->foreground().describe(0x7FFFFFF));
}

// Where the anchoring finds the user: the active window's frame (the window manager's
// decorations included) and the pointer.
TEST_F(X11Platform, TheActiveWindowsFrameAndThePointerAreOnTheScreen) {
  auto w = open_window({.title = "framed"});
  ASSERT_TRUE(w);
  // openbox decorates the window: the frame is the client and the extents it announces.
  Display* d = XOpenDisplay(session().display().c_str());
  ASSERT_NE(d, nullptr);
  const auto xw = static_cast<::Window>(w->id());
  std::vector<long> extents;
  ASSERT_TRUE(eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, xw, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type, &format, &n,
                       &after, &data);
    if (data && format == 32 && n == 4) extents.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
    if (data) XFree(data);
    return extents.size() == 4;
  }));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, xw, &a));
  int cx = 0, cy = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, xw, DefaultRootWindow(d), 0, 0, &cx, &cy, &child);
  XCloseDisplay(d);
  EXPECT_GT(extents[2], 0) << "a title bar";
  auto frame = platform_->foreground().frame_rect(w->id());
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(*frame, (ScreenRect{static_cast<std::int32_t>(cx - a.border_width - extents[0]),
                                static_cast<std::int32_t>(cy - a.border_width - extents[2]),
                                static_cast<std::uint32_t>(a.width + 2 * a.border_width + extents[0] + extents[1]),
                                static_cast<std::uint32_t>(a.height + 2 * a.border_width + extents[2] + extents[3])}));
  EXPECT_FALSE(platform_->foreground().frame_rect(0x7FFFFFF));

  auto synth = platform_->synthesizers().create().value();
  ASSERT_TRUE(synth->move_pointer(321, 234));
  EXPECT_TRUE(eventually([&] {
    auto at = platform_->foreground().pointer_position();
    return at && *at && **at == ScreenPoint{321, 234};
  }));
}

TEST_F(X11Platform, WatchesSeeSimulatedKeysAndButtonsMarkedInjected) {
  std::mutex mu;
  std::vector<InputEvent> seen;
  auto watch = platform_->input().watch({.keys = true, .buttons = true, .motion = false}, [&](const InputEvent& e) {
    std::lock_guard l(mu);
    seen.push_back(e);
  });
  ASSERT_TRUE(watch) << watch.error();
  auto synth = platform_->synthesizers().create().value();
  ASSERT_TRUE(synth->click(vk::RightCtrl));
  ASSERT_TRUE(synth->move_pointer(100, 120));
  ASSERT_TRUE(synth->click_button(MouseButton::Left));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return seen.size() >= 4;
  }));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, InputKind::KeyDown);
    EXPECT_EQ(seen[0].key, vk::RightCtrl);
    EXPECT_EQ(seen[1].kind, InputKind::KeyUp);
    EXPECT_EQ(seen[2].kind, InputKind::ButtonDown);
    EXPECT_EQ(seen[2].native_code, 1u);
    EXPECT_EQ(seen[2].x, 100);
    EXPECT_EQ(seen[2].y, 120);
    EXPECT_EQ(seen[3].kind, InputKind::ButtonUp);
    for (const auto& e : seen) EXPECT_TRUE(e.injected);
    EXPECT_LE(seen[0].time_ms, seen[3].time_ms);
    // Each event says when it happened on the steady clock, in order, and not after now.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].at, std::chrono::steady_clock::time_point{}) << i;
      EXPECT_LE(seen[i].at, std::chrono::steady_clock::now()) << i;
      if (i > 0) {
        EXPECT_LE(seen[i - 1].at, seen[i].at) << i;
      }
    }
  }
  watch->reset();  // stops the thread
  ASSERT_TRUE(synth->click(vk::RightCtrl));
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(mu);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(X11Platform, GrabbedCombinationsAreSwallowedOthersPassOn) {
  auto w = open_window();
  ASSERT_TRUE(w);
  std::mutex mu;
  std::vector<GrabbedKey> grabbed;
  auto record = [&](GrabVerdict verdict) {
    return [&, verdict](const GrabbedKey& g) {
      std::lock_guard l(mu);
      grabbed.push_back(g);
      return verdict;
    };
  };
  auto block = platform_->key_grabber().grab({vk::Period, false, ModCtrl}, record(GrabVerdict::Swallow));
  ASSERT_TRUE(block) << block.error();
  auto pass = platform_->key_grabber().grab({vk::letter('k'), false, std::nullopt}, record(GrabVerdict::PassOn));
  ASSERT_TRUE(pass) << pass.error();
  auto synth = platform_->synthesizers().create().value();

  ASSERT_TRUE(synth->press(vk::Control));
  ASSERT_TRUE(synth->click_char(U'.'));  // swallowed
  ASSERT_TRUE(synth->release(vk::Control));
  ASSERT_TRUE(synth->type_text("k."));  // handed on, and not the grabbed combination
  EXPECT_TRUE(w->wait_for_text("k.")) << w->describe();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(grabbed.size(), 2u);
    EXPECT_EQ(grabbed[0].key, vk::Period);
    EXPECT_EQ(grabbed[0].modifiers, ModCtrl);
    EXPECT_EQ(grabbed[0].held, std::vector<VirtualKey>{vk::LeftCtrl});
    EXPECT_EQ(grabbed[1].key, vk::letter('k'));
  }
  std::vector<std::uint32_t> keys = w->keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_period), 1);  // only the unblocked one

  // With Num Lock on the combination is still held; dropping the grab lets it through.
  ASSERT_TRUE(synth->click(vk::NumLock));
  ASSERT_TRUE(synth->press(vk::Control));
  ASSERT_TRUE(synth->click_char(U'.'));
  ASSERT_TRUE(synth->release(vk::Control));
  block->reset();
  ASSERT_TRUE(synth->press(vk::Control));
  ASSERT_TRUE(synth->click_char(U'.'));
  ASSERT_TRUE(synth->release(vk::Control));
  ASSERT_TRUE(synth->click(vk::NumLock));
  EXPECT_TRUE(eventually([&] {
    auto k = w->keys();
    return std::count(k.begin(), k.end(), XK_period) == 2;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(grabbed.size(), 3u);
  }

  // Keys without a name: the menu key is one of them.
  auto unnamed = platform_->key_grabber().grab({0, true, std::nullopt}, record(GrabVerdict::Swallow));
  ASSERT_TRUE(unnamed) << unnamed.error();
  ASSERT_TRUE(synth->click(vk::Menu));
  ASSERT_TRUE(synth->type_text("z"));
  EXPECT_TRUE(w->wait_for_key(XK_z));
  keys = w->keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_Menu), 0);
  std::lock_guard l(mu);
  ASSERT_EQ(grabbed.size(), 4u);
  EXPECT_EQ(grabbed[3].key, vk::Menu);
}

TEST_F(X11Platform, MonitorsAndWorkAreas) {
  auto list = platform_->monitors().monitors();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const MonitorInfo& m = list->front();
  EXPECT_EQ(m.bounds, (ScreenRect{0, 0, 1280, 800}));
  EXPECT_TRUE(m.primary || list->size() == 1);
  EXPECT_GE(m.work_area.x, m.bounds.x);
  EXPECT_LE(m.work_area.x + m.work_area.width, m.bounds.x + m.bounds.width);
  EXPECT_GT(m.work_area.width, 0u);
  EXPECT_DOUBLE_EQ(m.scale_factor, 1.0);
}

TEST(X11PlatformLoss, ALostServerGivesErrorsAndNothingHangs) {
  // A display number of its own: one Xvfb picked as the lowest free one would be taken over by
  // the next session that starts, and a connection made after the loss would reach that one.
  auto session = XSession::start({.window_manager = false, .display_from = 10000});
  if (!session) GTEST_SKIP() << "no private X display: " << session.error();
  auto p = open_x11_platform((*session)->display());
  ASSERT_TRUE(p) << p.error();
  auto watch = (*p)->input().watch({}, [](const InputEvent&) {});
  auto grab = (*p)->key_grabber().grab({vk::Period, false, std::nullopt},
                                       [](const GrabbedKey&) { return GrabVerdict::Swallow; });
  ASSERT_TRUE(watch && grab);
  ASSERT_TRUE((*p)->clipboard().set_text("x"));
  session->reset();  // the server goes away under our feet
  EXPECT_TRUE(eventually([&] { return !(*p)->clipboard().read_text().has_value(); }));
  EXPECT_FALSE((*p)->foreground().active_window());
  EXPECT_FALSE((*p)->synthesizers().create());
  grab->reset();
  watch->reset();
  p->reset();
}

TEST(X11PlatformOpen, ADisplayThatIsNotThereIsAnError) {
  auto p = open_x11_platform(":999");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find(":999"), std::string::npos);
}

// The tests' own looks at the desktop meet windows that are gone by the next request (a
// program that starts maps and drops windows). That is a failed request, not the end of the
// test process, and the back end's connection in the same process keeps its own handling.
TEST_F(X11Platform, ATestsLookAtAWindowThatIsGoneFailsWithoutEndingTheProcess) {
  Display* d = testing::open_test_display(session().display());
  ASSERT_NE(d, nullptr);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XSync(d, False);
  XDestroyWindow(d, w);
  XSync(d, False);
  XWindowAttributes a{};
  EXPECT_FALSE(XGetWindowAttributes(d, w, &a));
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, AnyPropertyType, &type, &format, &n,
                     &after, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(platform_->foreground().describe(w));
  testing::close_test_display(d);
  EXPECT_FALSE(platform_->foreground().describe(w));
}

}  // namespace
}  // namespace pelzan::platform
