// The selection captured by a simulated copy on a private X desktop (Xvfb + openbox) with the
// X11 back end: the copy of a real window's selection, the clipboard's earlier content (an
// image another client offered) offered again afterwards, nothing selected, and a terminal
// in front.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/selection_copy.hpp"
#include "x11_delivery_suite.hpp"

namespace pelzan::delivery {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardFormat;
using platform::ClipboardSnapshot;
using platform::testing::TestWindow;
using platform::testing::eventually;

class X11SelectionCopy : public testing::X11DeliverySuite {
 protected:
  std::optional<std::string> capture() {
    // The pauses are real: the X server and the window see them.
    return capture_selection_by_copy(*delivery, [](core::Millis d) { std::this_thread::sleep_for(d); });
  }
};

TEST_F(X11SelectionCopy, TheSelectionIsCopiedAndTheImageOfferedAgain) {
  ClipboardSnapshot image;
  image.formats.push_back(ClipboardFormat{"image/png", "image/png", 8, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 3}});
  ASSERT_TRUE(other->clipboard().restore(image));
  TestWindow::Options o;
  o.text = "hello selected world";
  auto w = open_active_window(*ours, o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->select(6, 8));
  EXPECT_EQ(capture(), "selected");
  auto again = other->clipboard().snapshot();
  ASSERT_TRUE(again) << again.error();
  const ClipboardFormat* png = again->find("image/png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->data, image.formats[0].data);
  EXPECT_FALSE(again->text());
}

TEST_F(X11SelectionCopy, NothingSelectedLeavesTheClipboardAlone) {
  ASSERT_TRUE(other->clipboard().set_text("the user's copy"));
  ASSERT_TRUE(eventually([&] { return ours->clipboard().read_text().value_or(std::nullopt) == "the user's copy"; }));
  TestWindow::Options o;
  o.text = "nothing selected";
  auto w = open_active_window(*ours, o);
  ASSERT_TRUE(w);
  const auto before = ours->clipboard().change_count();
  EXPECT_EQ(capture(), std::nullopt);
  EXPECT_EQ(ours->clipboard().change_count(), before);
  EXPECT_EQ(other->clipboard().read_text().value(), "the user's copy");
}

TEST_F(X11SelectionCopy, ATerminalGetsNoKeys) {
  TestWindow::Options o;
  o.instance = "xterm";
  o.class_name = "XTerm";
  o.terminal = true;
  o.text = "$ make";
  auto w = open_active_window(*ours, o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->select(2, 4));
  EXPECT_EQ(capture(), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w->keys().empty());
}

}  // namespace
}  // namespace pelzan::delivery
