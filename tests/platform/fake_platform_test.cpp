// The fake desktop behaves like the real one where the delivery and key-hook code look:
// chords reach the active window, grabs swallow before it, watches see everything.
#include <gtest/gtest.h>

#include "platform/fake.hpp"

namespace pelzan::platform {
namespace {

using Strings = std::vector<std::string>;

WindowInfo window(std::string instance, std::string class_name, std::uint32_t pid = 4242) {
  WindowInfo w;
  w.pid = pid;
  w.instance = std::move(instance);
  w.class_name = std::move(class_name);
  w.title = "a window";
  return w;
}

std::expected<void, std::string> paste(FakePlatform& desk, const PasteChord& chord) {
  auto synth = desk.synthesizers().create();
  if (!synth) return std::unexpected(synth.error());
  for (auto m : chord.modifiers)
    if (auto r = (*synth)->press(m); !r) return r;
  if (auto r = chord.key != 0 ? (*synth)->click(chord.key) : (*synth)->click_char(chord.character); !r) return r;
  for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it)
    if (auto r = (*synth)->release(*it); !r) return r;
  return {};
}

TEST(FakePlatform, PasteChordOfTheWindowInsertsTheClipboard) {
  FakePlatform desk;
  WindowId editor = desk.add_window(window("gedit", "Gedit"), "hello ");
  WindowId term = desk.add_window(window("xterm", "XTerm"), "$ ");
  ASSERT_TRUE(desk.clipboard().set_text("world"));

  desk.set_active(editor);
  auto active = desk.foreground().active_window();
  ASSERT_TRUE(active && *active);
  ASSERT_TRUE(paste(desk, paste_chord_for(**active)));
  EXPECT_EQ(desk.window_text(editor), "hello world");
  EXPECT_EQ(desk.actions(), (Strings{"down LeftCtrl", "down char v", "up char v", "up LeftCtrl"}));

  // A terminal ignores the plain chord and pastes the primary selection on its own.
  desk.set_active(term);
  ASSERT_TRUE(paste(desk, paste_chord(false)));
  EXPECT_EQ(desk.window_text(term), "$ ");
  ASSERT_TRUE(paste(desk, paste_chord_for(*desk.foreground().active_window().value())));
  EXPECT_EQ(desk.window_text(term), "$ ") << "PRIMARY is empty";
  ASSERT_TRUE(desk.clipboard().set_primary_text("ls"));
  ASSERT_TRUE(paste(desk, paste_chord_for(*desk.foreground().active_window().value())));
  EXPECT_EQ(desk.window_text(term), "$ ls");
}

// What a delivery asks of the clipboard: whether a paste was read, and PRIMARY's own counter.
TEST(FakePlatform, PastesThatWindowsTakeAreReads) {
  FakePlatform desk;
  WindowId editor = desk.add_window(window("gedit", "Gedit"));
  WindowId deaf = desk.add_window(window("viewer", "Viewer"));
  desk.set_active(editor);
  EXPECT_FALSE(desk.clipboard().set_read_watch(ReadWatch::Counting)) << "off unless a test asks";
  desk.observe_reads(true);
  desk.refuse_pastes(deaf);
  ASSERT_TRUE(desk.clipboard().set_text("x"));
  for (auto [id, read] : {std::pair{editor, true}, std::pair{deaf, false}}) {
    desk.set_active(id);
    auto count = desk.clipboard().set_read_watch(ReadWatch::Counting);
    ASSERT_TRUE(count);
    ASSERT_TRUE(paste(desk, paste_chord(false)));
    EXPECT_EQ(desk.clipboard().wait_for_read(*count, std::chrono::milliseconds(0)), read);
  }
  EXPECT_EQ(desk.window_text(deaf), "");

  const std::uint32_t clipboard_count = desk.clipboard().change_count();
  const std::uint32_t before = desk.clipboard().primary_change_count();
  auto q = desk.clipboard().set_primary_text("sel");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, before + 1);
  ASSERT_TRUE(desk.clipboard().clear_primary());
  EXPECT_EQ(desk.primary_text(), std::nullopt);
  EXPECT_EQ(desk.clipboard().change_count(), clipboard_count);
}

TEST(FakePlatform, CopyTypeAndDeleteInTheActiveWindow) {
  FakePlatform desk;
  WindowId w = desk.add_window(window("gedit", "Gedit"), "one two three");
  desk.set_active(w);
  std::uint32_t before = desk.clipboard().change_count();
  desk.select(w, 4, 3);
  EXPECT_EQ(desk.clipboard().read_primary_text().value(), "two");

  auto synth = desk.synthesizers().create().value();
  ASSERT_TRUE(synth->press(vk::Control));
  ASSERT_TRUE(synth->click_char(U'c'));
  ASSERT_TRUE(synth->release(vk::Control));
  EXPECT_EQ(desk.clipboard().read_text().value(), "two");
  EXPECT_EQ(desk.clipboard().change_count(), before + 1);

  ASSERT_TRUE(synth->click(vk::Backspace));  // deletes the selection
  EXPECT_EQ(desk.window_text(w), "one  three");
  ASSERT_TRUE(synth->type_text("2é"));
  EXPECT_EQ(desk.window_text(w), "one 2é three");
}

TEST(FakePlatform, WatchesSeeEverythingAndGrabsSwallowBeforeTheWindow) {
  FakePlatform desk;
  WindowId w = desk.add_window(window("gedit", "Gedit"));
  desk.set_active(w);
  std::vector<InputEvent> seen;
  auto watch = desk.input().watch({}, [&](const InputEvent& e) { seen.push_back(e); }).value();
  std::vector<GrabbedKey> grabbed;
  auto grab = desk.key_grabber()
                  .grab(KeyCombo{vk::Period, false, ModCtrl},
                        [&](const GrabbedKey& g) {
                          grabbed.push_back(g);
                          return GrabVerdict::Swallow;
                        })
                  .value();

  desk.user_key(vk::LeftCtrl, true);
  desk.user_key(vk::Period, true);
  desk.user_key(vk::Period, false);
  desk.user_key(vk::LeftCtrl, false);
  desk.user_key(vk::Period, true);  // without Ctrl: not this grab's combination
  desk.user_key(vk::Period, false);

  EXPECT_EQ(desk.window_text(w), ".");
  ASSERT_EQ(grabbed.size(), 1u);
  EXPECT_EQ(grabbed[0].key, vk::Period);
  EXPECT_EQ(grabbed[0].modifiers, ModCtrl);
  EXPECT_EQ(grabbed[0].held, std::vector<VirtualKey>{vk::LeftCtrl});
  ASSERT_EQ(seen.size(), 6u);  // the swallowed press was seen too
  EXPECT_EQ(seen[1].kind, InputKind::KeyDown);
  EXPECT_EQ(seen[1].key, vk::Period);
  EXPECT_FALSE(seen[1].injected);
  EXPECT_LT(seen[0].time_ms, seen[1].time_ms);

  // Simulated input is marked; dropped grabs and watches see nothing more.
  auto synth = desk.synthesizers().create().value();
  ASSERT_TRUE(synth->move_pointer(30, 40));
  ASSERT_TRUE(synth->click_button(MouseButton::Left));
  ASSERT_EQ(seen.size(), 8u);  // motion is not asked for
  EXPECT_EQ(seen[6].kind, InputKind::ButtonDown);
  EXPECT_TRUE(seen[6].injected);
  EXPECT_EQ(seen[6].x, 30);
  grab.reset();
  watch.reset();
  EXPECT_EQ(desk.active_watches(), 0u);
  EXPECT_TRUE(desk.active_grabs().empty());
  ASSERT_TRUE(synth->press(vk::Control));
  ASSERT_TRUE(synth->click_char(U'.'));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(grabbed.size() == 1u);
}

TEST(FakePlatform, FailuresAreReportedAndDroppedSynthesizersReleaseTheirKeys) {
  FakePlatform desk;
  desk.set_action_failure([](std::string_view action) -> std::optional<std::string> {
    if (action == "down LeftCtrl") return "no permission";
    return std::nullopt;
  });
  {
    auto synth = desk.synthesizers().create().value();
    EXPECT_EQ(synth->press(vk::Control).error(), "no permission");
    ASSERT_TRUE(synth->press(vk::LeftShift));
  }
  EXPECT_EQ(desk.actions(), (Strings{"down LeftShift", "up LeftShift"}));

  desk.fail_synthesizer_creation("no display");
  EXPECT_EQ(desk.synthesizers().create().error(), "no display");

  std::uint32_t count = desk.clipboard().change_count();
  desk.fail_clipboard_writes("owner refused");
  EXPECT_EQ(desk.clipboard().set_text("x").error(), "owner refused");
  EXPECT_EQ(desk.clipboard().change_count(), count);
  desk.fail_clipboard_writes(std::nullopt);
  desk.user_copies("from the user");
  EXPECT_EQ(desk.clipboard().change_count(), count + 1);
  EXPECT_EQ(desk.clipboard().set_text("x").value(), count + 2);

  WindowId w = desk.add_window(window("gedit", "Gedit"));
  ASSERT_TRUE(desk.foreground().activate(w));
  EXPECT_EQ(desk.foreground().active_window().value()->id, w);
  desk.set_active(std::nullopt);
  desk.ignore_activation(true);
  ASSERT_TRUE(desk.foreground().activate(w));
  EXPECT_FALSE(desk.foreground().active_window().value());
  EXPECT_FALSE(desk.foreground().activate(w + 100));
}

}  // namespace
}  // namespace pelzan::platform
