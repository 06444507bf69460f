// Paste with restore on the fake desktop, in virtual time: bursts, user copies, every format
// restored, and the failure of each step.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "delivery/paste.hpp"
#include "support/log_capture.hpp"
#include "platform/fake.hpp"
#include "support/wait.hpp"

namespace pelzan::delivery {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardFormat;
using platform::ClipboardSnapshot;
using platform::FakePlatform;
using platform::WindowInfo;
using Strings = std::vector<std::string>;

WindowInfo window(std::string instance, std::string class_name, std::string title = "notes.txt - Editor") {
  WindowInfo w;
  w.pid = 4242;
  w.instance = std::move(instance);
  w.class_name = std::move(class_name);
  w.title = std::move(title);
  return w;
}

ClipboardSnapshot image_snapshot() {
  ClipboardSnapshot s;
  s.formats.push_back(ClipboardFormat{"image/png", "image/png", 8, {0x89, 'P', 'N', 'G', 1, 2, 3}});
  s.formats.push_back(ClipboardFormat{"text/uri-list", "text/uri-list", 8, {'f', 'i', 'l', 'e', ':', '/', '/', 'x'}});
  return s;
}

class PasteTest : public ::testing::Test {
 protected:
  PasteTest() {
    editor = desk->add_window(window("gedit", "Gedit"), "");
    desk->set_active(editor);
    desk->observe_reads(true);
    ClipboardDelivery::Options o;
    o.platform = desk;
    o.clipboard_lock = lock;
    o.clock = clock;
    o.chord_sleep = [this](core::Millis d) { sleeps.push_back(d.count()); };
    delivery = std::make_unique<ClipboardDelivery>(o);
  }

  // Moves virtual time and waits until the restorers due by then have finished.
  void advance(core::Millis d, int still_running) {
    clock->advance(d);
    (void)pelzan::testsupport::wait_until_true([&] { return delivery->restorers_running() <= still_running; });
    ASSERT_EQ(delivery->restorers_running(), still_running);
  }

  testsupport::LogCapture logs{{"pelzan", "pelzan::input::clipboard"}, spdlog::level::trace};
  std::shared_ptr<FakePlatform> desk = std::make_shared<FakePlatform>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<core::Poisonable<bool>> lock = std::make_shared<core::Poisonable<bool>>(false);
  std::vector<long> sleeps;
  platform::WindowId editor = 0;
  std::unique_ptr<ClipboardDelivery> delivery;
};

TEST_F(PasteTest, PastesIntoTheActiveWindowAndRestoresAfter750ms) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("héllo"));
  EXPECT_EQ(desk->window_text(editor), "héllo");
  EXPECT_EQ(desk->actions(), (Strings{"down LeftCtrl", "down char v", "up char v", "up LeftCtrl"}));
  EXPECT_EQ(sleeps, (std::vector<long>{30, 30}));
  EXPECT_EQ(desk->clipboard().read_text().value(), "héllo");
  EXPECT_EQ(desk->primary_text(), std::nullopt) << "PRIMARY is for terminals only";
  EXPECT_EQ(logs.count("[simulate_input] START - 5 characters"), 1u);

  advance(749ms, 1);
  EXPECT_EQ(desk->clipboard().read_text().value(), "héllo");
  advance(1ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "original");
  EXPECT_EQ(logs.count("[clipboard] restored the previous contents"), 1u);
  EXPECT_FALSE(delivery->pending());
}

TEST_F(PasteTest, BurstRestoresTheEarliestOriginalOnce) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("first"));
  advance(300ms, 1);
  ASSERT_TRUE(delivery->paste_text("second"));
  EXPECT_EQ(logs.count("[clipboard] restore still pending: keeping the earliest original"), 1u);
  EXPECT_EQ(desk->window_text(editor), "firstsecond");

  advance(450ms, 1);  // the first paste's restorer finds a newer one in the slot
  EXPECT_EQ(logs.count("[clipboard] restore 0 superseded by a newer insertion"), 1u);
  EXPECT_EQ(desk->clipboard().read_text().value(), "second");

  advance(300ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "original");
  EXPECT_EQ(logs.count("[clipboard] restored the previous contents"), 1u);
}

TEST_F(PasteTest, UserCopyAfterThePasteIsKept) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("dictated"));
  advance(200ms, 1);
  desk->user_copies("mine");
  advance(550ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "mine");
  EXPECT_EQ(logs.count("[clipboard] changed since our paste: not restoring"), 1u);
}

TEST_F(PasteTest, UserCopyInsideABurstBecomesTheOriginal) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("first"));
  advance(200ms, 1);
  desk->user_copies("mine");
  ASSERT_TRUE(delivery->paste_text("second"));
  EXPECT_EQ(logs.count("[clipboard] restore still pending: keeping the earliest original"), 0u);
  advance(750ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "mine");
}

TEST_F(PasteTest, EveryOfferedFormatIsOfferedAgainAfterTheRestore) {
  desk->user_offers(image_snapshot());
  ASSERT_TRUE(delivery->paste_text("caption"));
  EXPECT_EQ(desk->window_text(editor), "caption");
  advance(750ms, 0);
  EXPECT_EQ(desk->clipboard_contents(), image_snapshot());
}

TEST_F(PasteTest, AnEmptyClipboardIsEmptyAgainAfterTheRestore) {
  ASSERT_TRUE(delivery->paste_text(""));  // an empty text takes the same path
  EXPECT_EQ(desk->actions().size(), 4u);
  advance(750ms, 0);
  EXPECT_TRUE(desk->clipboard_contents().empty());
}

// Terminals paste PRIMARY on Shift+Insert: the text is offered there too, and PRIMARY gets back
// what it held (or no owner), unless the user selected something since.
TEST_F(PasteTest, TerminalsGetShiftInsertAndThePrimarySelectionComesBack) {
  struct Case {
    const char* name;
    std::optional<std::string> primary_before;
    std::optional<std::string> selected_after;  // the user selects this 200 ms after the paste
    std::optional<std::string> primary_at_end;
  };
  const Case cases[] = {
      {"a selection before", "selected before", std::nullopt, "selected before"},
      {"no owner before", std::nullopt, std::nullopt, std::nullopt},
      {"a selection since", "selected before", "selected since", "selected since"},
  };
  auto term = desk->add_window(window("xterm", "XTerm", "bash"), "");
  desk->set_active(term);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk->set_window_text(term, "$ ");
    desk->clear_actions();
    desk->user_copies("original");
    desk->set_primary_text(c.primary_before);
    ASSERT_TRUE(delivery->paste_text("ls"));
    EXPECT_EQ(desk->window_text(term), "$ ls");
    EXPECT_EQ(desk->actions(), (Strings{"down LeftShift", "down Insert", "up Insert", "up LeftShift"}));
    EXPECT_EQ(desk->clipboard().read_text().value(), "ls");
    EXPECT_EQ(desk->primary_text(), "ls");
    advance(200ms, 1);
    if (c.selected_after) desk->set_primary_text(c.selected_after);
    advance(550ms, 0);
    EXPECT_EQ(desk->clipboard().read_text().value(), "original");
    EXPECT_EQ(desk->primary_text(), c.primary_at_end);
  }
  EXPECT_EQ(logs.count("[is_terminal_window] Detected terminal by class: xterm"), 3u);
}

// A burst across a terminal and an editor restores PRIMARY from before the first paste.
TEST_F(PasteTest, ABurstKeepsThePrimarySelectionsEarliestOriginal) {
  auto term = desk->add_window(window("urxvt", "URxvt", "bash"), "");
  desk->set_primary_text("selected before");
  desk->set_active(term);
  ASSERT_TRUE(delivery->paste_text("one"));
  advance(300ms, 1);
  ASSERT_TRUE(delivery->paste_text(" two"));
  desk->set_active(editor);
  advance(100ms, 2);
  ASSERT_TRUE(delivery->paste_text("three"));
  EXPECT_EQ(desk->window_text(term), "one two");
  EXPECT_EQ(desk->window_text(editor), "three");
  advance(750ms, 0);
  EXPECT_EQ(desk->primary_text(), "selected before");
}

// A paste no window asked for fails as a failed key does: the text stays on the clipboard for
// the user, and no restore takes it away, an earlier paste's included.
TEST_F(PasteTest, APasteNoWindowTookIsAFailureAndKeepsTheText) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("first"));
  desk->refuse_pastes(editor);
  auto r = delivery->paste_text("dictated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPasteNotTaken);
  EXPECT_EQ(logs.count("[simulate_input] paste failed (" + std::string(kPasteNotTaken) + "); text kept in clipboard"), 1u);
  EXPECT_EQ(logs.count("[simulate_input] END - SUCCESS, total time: 0ms"), 1u) << "only the first paste succeeded";
  EXPECT_FALSE(delivery->pending());
  advance(750ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "dictated");
  EXPECT_EQ(desk->window_text(editor), "first");

  // No window has the focus: nothing asks either.
  desk->set_active(std::nullopt);
  auto again = delivery->paste_text("again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPasteNotTaken);
  // A back end that cannot see who reads answers success once the keys went out, as before.
  desk->observe_reads(false);
  EXPECT_TRUE(delivery->paste_text("unseen"));
}

TEST_F(PasteTest, TerminalsAreKnownByTheirClass) {
  // An editor whose title mentions a terminal is no terminal: the class decides.
  auto editor2 = desk->add_window(window("gedit", "Gedit", "terminal.txt"), "");
  desk->set_active(editor2);
  EXPECT_FALSE(delivery->is_terminal_window());
  desk->set_active(std::nullopt);
  EXPECT_FALSE(delivery->is_terminal_window());
}

// A terminal whose class the user chose (`foot -a scratch`), told by the process the desktop
// names: it is one for the log line and for the primary selection.
TEST_F(PasteTest, ATerminalToldByItsProcessIsOneForTheLogAndThePrimarySelection) {
  auto scratch = desk->add_window(window("scratch", "scratch", "bash"), "");
  desk->set_terminal_process(scratch, "foot");
  desk->set_active(scratch);
  ASSERT_TRUE(delivery->paste_text("ls"));
  EXPECT_EQ(desk->primary_text(), "ls");
  EXPECT_EQ(logs.count("[is_terminal_window] Detected terminal by process: foot (class: scratch)"), 1u);
  EXPECT_EQ(logs.count("[is_terminal_window] Not a terminal. Class: scratch"), 0u);
  advance(750ms, 0);
}

struct StepFailure {
  std::string failing_action;
  std::string error;
  Strings actions;
};

TEST_F(PasteTest, AFailedKeyStepKeepsTheTextAndArmsNoRestore) {
  const std::vector<StepFailure> cases = {
      {"down LeftCtrl", "Failed to press modifier: no keyboard", {}},
      {"down char v", "Failed to click paste key: no keyboard", {"down LeftCtrl", "up LeftCtrl"}},
      {"up LeftCtrl", "Failed to release modifier: no keyboard", {"down LeftCtrl", "down char v", "up char v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_action);
    desk->user_copies("original");
    desk->clear_actions();
    desk->set_action_failure([&](std::string_view a) -> std::optional<std::string> {
      if (a == c.failing_action) return "no keyboard";
      return std::nullopt;
    });
    auto r = delivery->paste_text("dictated");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(desk->actions(), c.actions);
    EXPECT_EQ(desk->clipboard().read_text().value(), "dictated");
    EXPECT_FALSE(delivery->pending());
    EXPECT_EQ(delivery->restorers_running(), 0);
    EXPECT_EQ(logs.count("[simulate_input] paste failed (" + c.error + "); text kept in clipboard"), 1u);
  }
}

TEST_F(PasteTest, SynthesizerThatCannotBeCreated) {
  desk->fail_synthesizer_creation("no display");
  auto r = delivery->paste_text("dictated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create the keyboard-input synthesizer: no display");
  EXPECT_EQ(desk->clipboard().read_text().value(), "dictated");
  EXPECT_EQ(delivery->restorers_running(), 0);
}

TEST_F(PasteTest, AFailedWriteCancelsTheRestoreOfAnEarlierPaste) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("first"));
  desk->fail_clipboard_writes("owner lost");
  auto r = delivery->paste_text("second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to set clipboard text: owner lost");
  EXPECT_EQ(logs.count("[simulate_input] FAILED to set clipboard text: Failed to set clipboard text: owner lost"), 1u);
  EXPECT_FALSE(delivery->pending());
  desk->fail_clipboard_writes(std::nullopt);
  advance(750ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "first");  // nothing restored
}

TEST_F(PasteTest, UnusableLocksLeaveClipboardAndSlotAlone) {
  desk->user_copies("original");
  lock->set_poisoned(true);
  auto r = delivery->paste_text("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("Failed to acquire clipboard lock: ") + core::kPoisonedLockText);
  lock->set_poisoned(false);

  delivery->poison_pending_lock(true);
  r = delivery->paste_text("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::kPoisonedLockText);
  EXPECT_EQ(desk->clipboard().read_text().value(), "original");
  EXPECT_TRUE(desk->actions().empty());
}

TEST_F(PasteTest, DraftCopyCancelsThePendingRestore) {
  desk->user_copies("original");
  ASSERT_TRUE(delivery->paste_text("dictated"));
  advance(300ms, 1);
  ASSERT_TRUE(delivery->write_cancelling_restore("draft"));
  advance(450ms, 0);
  EXPECT_EQ(desk->clipboard().read_text().value(), "draft");
}

TEST_F(PasteTest, NeitherTheTextNorWindowTitlesReachTheLog) {
  auto w = desk->add_window(window("xterm", "XTerm", "ssh secret-host-title"), "");
  desk->set_active(w);
  ASSERT_TRUE(delivery->paste_text("my dictated words"));
  advance(750ms, 0);
  EXPECT_FALSE(logs.contains("dictated words"));
  EXPECT_FALSE(logs.contains("secret-host-title"));
}

}  // namespace
}  // namespace pelzan::delivery

namespace pelzan::delivery {
namespace {

// Without a way to send keys, a Wayland window with the focus gets the text on the clipboard,
// no key, and no restore that would take the text away again; an X11 window still gets the paste.
TEST(ClipboardOnlySession, LeavesTheTextOnTheClipboardUnlessAnX11WindowHasTheFocus) {
  // A Wayland session that has no way to send keys to its own windows: keys reach X11 windows
  // only, which the foreground names while one has the focus.
  auto desk = std::make_shared<FakePlatform>();
  desk->set_session({platform::SessionKind::Wayland, "GNOME", platform::TriggerMechanism::X11Only,
                     platform::PasteMechanism::ClipboardOnly, "the desktop portal offers no GlobalShortcuts"});
  auto clock = std::make_shared<core::FakeClock>();
  const auto xterm = desk->add_window(window("xterm", "XTerm"), "");
  desk->observe_reads(true);
  ClipboardDelivery::Options o;
  o.platform = desk;
  o.clock = clock;
  o.chord_sleep = [](core::Millis) {};
  ClipboardDelivery delivery(o);

  desk->user_copies("original");
  desk->set_active(xterm);
  EXPECT_TRUE(delivery.keys_reach_focus());
  ASSERT_TRUE(delivery.paste_text("into xterm"));
  EXPECT_EQ(desk->window_text(xterm), "into xterm");
  ASSERT_TRUE(delivery.pending()) << "the X11 paste restores as on an X11 desktop";

  // A Wayland window has the focus: Xwayland names no active window.
  desk->set_active(std::nullopt);
  EXPECT_FALSE(delivery.keys_reach_focus());
  desk->clear_actions();
  auto r = delivery.paste_text("dictated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPasteClipboardOnly);
  EXPECT_TRUE(paste_left_on_clipboard(r.error()));
  EXPECT_TRUE(r.error().starts_with("No application took the paste")) << "the front end's mark of a text left to paste";
  EXPECT_TRUE(desk->actions().empty()) << "no key is sent";
  EXPECT_FALSE(delivery.pending()) << "the earlier paste's restore is dropped";
  clock->advance(2000ms);
  (void)pelzan::testsupport::wait_until_true([&] { return delivery.restorers_running() == 0; });
  EXPECT_EQ(desk->clipboard().read_text().value(), "dictated");
  EXPECT_EQ(desk->window_text(xterm), "into xterm");
}

}  // namespace
}  // namespace pelzan::delivery
