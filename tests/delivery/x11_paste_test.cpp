// Paste with restore on a private X desktop (Xvfb + openbox) with the X11 back end: other X
// clients see what we put on the clipboard, the chord reaches a real window, and an image
// offered by another client is offered again after the restore.
#include <gtest/gtest.h>

#include <thread>

#include <stdlib.h>

#include <filesystem>

#include "delivery/commands.hpp"
#include "delivery/paste.hpp"
#include "delivery/pick.hpp"
#include "framework/testing/harness.hpp"
#include "platform/testing/clipboard_manager.hpp"
#include "platform/testing/x_session.hpp"
#include "support/log_capture.hpp"
#include "x11_delivery_suite.hpp"

namespace pelzan::delivery {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardFormat;
using platform::ClipboardSnapshot;
using platform::testing::TestWindow;
using platform::testing::XSession;
using platform::testing::eventually;

testsupport::LogCapture& clipboard_logs = testsupport::process_log_capture({"pelzan::input::clipboard"});

class X11Paste : public testing::X11DeliverySuite {
 protected:
  ClipboardDelivery::Options delivery_options() override {
    ClipboardDelivery::Options opt;
    opt.clock = clock;
    // The pauses inside the chord are real: the X server and the window see them.
    opt.chord_sleep = [](core::Millis d) { std::this_thread::sleep_for(d); };
    return opt;
  }

  std::unique_ptr<TestWindow> open_window(TestWindow::Options options = {}) {
    return open_active_window(*ours, std::move(options));
  }

  void restore_now() {
    clock->advance(kRestoreDelay);
    ASSERT_TRUE(eventually([&] { return delivery->restorers_running() == 0; }));
  }

  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
};

// After a paste and its restore the program owns the user's copy; at its end a clipboard
// manager takes it, so it is still there once the program's connection is gone. The end comes
// right after the paste here: the restore is done at once, before the hand-over.
TEST_F(X11Paste, TheUsersCopyOutlivesTheProgramThroughAClipboardManager) {
  ASSERT_TRUE(other->clipboard().set_text("the user's copy"));
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(delivery->paste_text("dictated words"));
  EXPECT_TRUE(w->wait_for_text("dictated words")) << w->describe();
  other.reset();  // the program the user copied from has ended meanwhile
  delivery->restore_pending_now();
  EXPECT_EQ(ours->clipboard().read_text().value(), std::optional<std::string>("the user's copy"));
  EXPECT_FALSE(delivery->pending());
  restore_now();  // the delayed restorer finds nothing left to do
  EXPECT_EQ(ours->clipboard().read_text().value(), std::optional<std::string>("the user's copy"));

  auto manager = platform::testing::ClipboardManager::start(session().display());
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(keep_clipboard_at_exit(ours->clipboard()).outcome, platform::ClipboardHandOver::Saved);
  delivery.reset();
  ours.reset();  // the program's end: its X connection closes

  auto reader = platform::open_x11_platform(session().display());
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->clipboard().read_text().value(), std::optional<std::string>("the user's copy"));
}

// The end's one line says what became of the clipboard with each kind of manager, and only one
// that does not answer holds the end up, for the bound and no longer. xfce4-clipman is such a
// manager: it reads every new owner's text and keeps it, but never answers SAVE_TARGETS.
TEST_F(X11Paste, TheEndSaysWhatBecameOfTheClipboard) {
  using H = platform::ClipboardHandOver;
  using O = platform::ClipboardOwner;
  enum class Manager { None, Answering, SilentWatching, SilentBlind, Xfce4Clipman };
  struct Case {
    const char* name;
    Manager manager;
    H outcome;
    O owner_after;
    std::optional<bool> manager_read;
    std::string line;  // the start of the line logged
  };
  const std::string silent = "[Clipboard] the clipboard manager did not answer within 400 ms; ";
  const Case cases[] = {
      {"no manager", Manager::None, H::NoManager, O::Nobody, std::nullopt,
       "[Clipboard] no clipboard manager runs; the clipboard content ends with the program"},
      {"a manager that confirms", Manager::Answering, H::Saved, O::Manager, false,
       "[Clipboard] clipboard content handed to the clipboard manager: it confirmed after "},
      {"a silent manager that watches", Manager::SilentWatching, H::NoAnswer, O::Program, true,
       silent + "the program still owned the clipboard at exit; the manager had read its content before it was asked"},
      {"a silent manager that does not watch", Manager::SilentBlind, H::NoAnswer, O::Program, false,
       silent + "the program still owned the clipboard at exit and the manager had not read its content: it ends with the program"},
      {"xfce4-clipman", Manager::Xfce4Clipman, H::NoAnswer, O::Program, true,
       silent + "the program still owned the clipboard at exit; the manager had read its content before it was asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::testing::ClipboardManager> manager;
    std::unique_ptr<platform::testing::Child> clipman;
    using Options = platform::testing::ClipboardManager::Options;
    if (c.manager == Manager::Xfce4Clipman) {
      auto m = platform::testing::start_xfce4_clipman(session());
      ASSERT_TRUE(m) << m.error();
      clipman = std::move(*m);
    } else if (c.manager != Manager::None) {
      auto m = platform::testing::ClipboardManager::start(
          session().display(), c.manager == Manager::Answering ? Options{}
                               : Options{.answer = false, .watch = c.manager == Manager::SilentWatching});
      ASSERT_TRUE(m) << m.error();
      manager = std::move(*m);
    }
    ASSERT_TRUE(delivery->set_clipboard_text(std::string("the user's copy, ") + c.name));
    // A manager that watches reads the new owner's text at once.
    if (c.manager == Manager::SilentWatching) {
      ASSERT_TRUE(eventually([&] { return manager->texts_read() >= 1; }));
    }
    if (c.manager == Manager::Xfce4Clipman) {
      ASSERT_TRUE(eventually([&] { return ours->clipboard().hand_over_to_manager(50ms).manager_read == true; }, 10s));
    }

    testsupport::LogLines lines(clipboard_logs, "pelzan::input::clipboard");
    const auto start = std::chrono::steady_clock::now();
    const auto report = keep_clipboard_at_exit(ours->clipboard(), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(report.outcome, c.outcome);
    if (c.outcome != H::NoManager) {
      EXPECT_EQ(report.owner_after, c.owner_after);
    }
    EXPECT_EQ(report.manager_read, c.manager_read);
    const auto logged = lines.all();
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
    EXPECT_TRUE(logged[0].starts_with(c.line)) << logged[0];
    if (c.outcome == H::NoAnswer) {
      EXPECT_GE(took, 350ms);
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_LT(took, 350ms);
    }
  }
  // Another program's clipboard is not ours to hand over, and nothing is logged.
  ASSERT_TRUE(other->clipboard().set_text("theirs"));
  testsupport::LogLines lines(clipboard_logs, "pelzan::input::clipboard");
  EXPECT_EQ(keep_clipboard_at_exit(ours->clipboard()).outcome, platform::ClipboardHandOver::NotOwner);
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(X11Paste, AnotherClientReadsTheTextAndTheCounterMoves) {
  const std::uint32_t before = ours->clipboard().change_count();
  auto q = delivery->set_clipboard_text("从剪贴板 read back");
  ASSERT_TRUE(q) << q.error();
  EXPECT_NE(*q, before);
  EXPECT_EQ(other->clipboard().read_text().value(), "从剪贴板 read back");
}

TEST_F(X11Paste, TheChordInsertsIntoATestWindowAndTheClipboardComesBack) {
  ASSERT_TRUE(other->clipboard().set_text("the user's copy"));
  ASSERT_TRUE(eventually([&] { return ours->clipboard().read_text().value_or(std::nullopt) == "the user's copy"; }));
  auto w = open_window();
  ASSERT_TRUE(w);
  auto r = delivery->paste_text("hello from pelzan");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(w->wait_for_text("hello from pelzan")) << w->describe();
  restore_now();
  EXPECT_EQ(other->clipboard().read_text().value(), "the user's copy");
}

// The terminal window pastes as xterm: PRIMARY, on Shift+Insert. Both selections come back.
TEST_F(X11Paste, ATerminalWindowPastesThePrimarySelectionAndBothComeBack) {
  ASSERT_TRUE(other->clipboard().set_text("the user's copy"));
  ASSERT_TRUE(other->clipboard().set_primary_text("the user's selection"));
  TestWindow::Options o;
  o.instance = "xterm";
  o.class_name = "XTerm";
  o.terminal = true;
  auto w = open_window(o);
  ASSERT_TRUE(w);
  auto r = delivery->paste_text("ls -l");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(w->wait_for_text("ls -l")) << w->describe();
  restore_now();
  EXPECT_EQ(other->clipboard().read_text().value(), "the user's copy");
  EXPECT_EQ(other->clipboard().read_primary_text().value(), "the user's selection");
}

// A window whose paste keys ask for nothing took no paste: the answer is a failure and the text
// stays on the clipboard, though a clipboard manager read it as it reads every new owner's.
TEST_F(X11Paste, APasteNoWindowAskedForFailsAndTheTextStays) {
  auto manager = platform::testing::ClipboardManager::start(session().display(), {.watch = true});
  ASSERT_TRUE(manager) << manager.error();
  ASSERT_TRUE(other->clipboard().set_text("the user's copy"));
  ASSERT_TRUE(eventually([&] { return (*manager)->texts_read() >= 1; }));
  auto w = open_window({.takes_pastes = false});
  ASSERT_TRUE(w);
  const int read_before = (*manager)->texts_read();
  auto r = delivery->paste_text("dictated words");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPasteNotTaken);
  EXPECT_GT((*manager)->texts_read(), read_before) << "the manager did not read the pasted text";
  EXPECT_FALSE(delivery->pending());
  restore_now();
  EXPECT_EQ(other->clipboard().read_text().value(), "dictated words");
  EXPECT_EQ(w->text(), "");
}

TEST_F(X11Paste, AnImageOfferedBeforeThePasteIsOfferedAgain) {
  ClipboardSnapshot image;
  image.formats.push_back(ClipboardFormat{"image/png", "image/png", 8, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 7}});
  ASSERT_TRUE(other->clipboard().restore(image));
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(delivery->paste_text("caption"));
  EXPECT_TRUE(w->wait_for_text("caption")) << w->describe();
  restore_now();
  auto again = other->clipboard().snapshot();
  ASSERT_TRUE(again) << again.error();
  const ClipboardFormat* png = again->find("image/png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->data, image.formats[0].data);
  EXPECT_FALSE(again->text());
}

TEST_F(X11Paste, APickAppliedIntoATestWindowReplacesTheWord) {
  std::string dir = (std::filesystem::temp_directory_path() / "pelzan-x11-pick-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(delivery->paste_text("I like red apples"));
  ASSERT_TRUE(w->wait_for_text("I like red apples")) << w->describe();

  std::shared_ptr<ClipboardDelivery> shared(std::move(delivery));
  PickService::Options po;
  po.delivery = shared;
  po.sleep = [](core::Millis d) { std::this_thread::sleep_for(d); };
  auto service = std::make_shared<PickService>(po);
  {
    auto h = framework::testing::Harness::start([&](framework::Builder& b) { manage_pick_service(b, service); });
    ASSERT_TRUE(h) << h.error();
    PostInsertPickRequest r;
    r.inserted_text = "I like red apples";
    r.before = "I like ";
    r.word = "red";
    r.after = " apples";
    ASSERT_TRUE(service->open_after_insert((*h)->app(), r));
    ASSERT_TRUE(service->post_insert_context());
    EXPECT_TRUE(service->post_insert_context()->external);
    PickApplyRequest apply;
    apply.original = "red";
    apply.value = "green";
    auto applied = service->apply((*h)->app(), apply);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(w->wait_for_text("I like green apples")) << w->describe();
    EXPECT_EQ(service->last_dictation()->text, "I like green apples");
  }
  service.reset();
  clock->advance(kRestoreDelay);
  shared.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelzan::delivery
