// The main window on a tiled sway, as a user meets it: started while two windows already share
// the output, the program's main window gets a tile narrower than its minimum size at once, and
// its first frame shows the page (read back from its X window through Xwayland), with no change
// of its size by anyone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/support/sandbox.hpp"
#include "e2e/support/sway_desktop.hpp"
#include "platform/testing/x_display.hpp"
#include "platform/testing/x_session.hpp"

// Last: Xlib's macros (None, Bool, Status) would meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::close_test_display;
using platform::testing::eventually;
using platform::testing::open_test_display;

constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";
// The main window's smallest size the program asks for on a desktop of this size.
constexpr int kMainMinWidth = 880;

struct Frame {
  int width = 0, height = 0;
  long pixels = 0, black = 0;  // every fourth pixel of every fourth row
  std::string describe() const { return fmt::format("{}x{}, {} of {} sampled pixels black", width, height, black, pixels); }
};

// What the X window shows now.
std::optional<Frame> read_back(const std::string& display, unsigned long window) {
  Display* d = open_test_display(display);
  if (!d) return std::nullopt;
  std::optional<Frame> frame;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap)) {
      Frame f{a.width, a.height};
      for (int y = 0; y < a.height; y += 4)
        for (int x = 0; x < a.width; x += 4) {
          ++f.pixels;
          if ((XGetPixel(image, x, y) & 0xffffff) == 0) ++f.black;
        }
      XDestroyImage(image);
      frame = f;
    }
  }
  close_test_display(d);
  return frame;
}

TEST(E2eWaylandWindow, TheMainWindowIsDrawnAtItsFirstShowOnATiledSway) {
  if (auto why = sway_unavailable()) GTEST_SKIP() << *why;
  auto box = Sandbox::create({});
  ASSERT_TRUE(box) << box.error();
  auto desktop = SwayDesktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto& sway = **desktop;
  // Two windows already tiled side by side.
  std::vector<std::unique_ptr<Process>> others;
  for (int i = 0; i < 2; ++i) {
    auto foot = sway.launch({"foot", "--", "sleep", "600"}, (*box)->root() / fmt::format("foot-{}.out", i));
    ASSERT_TRUE(foot) << foot.error();
    others.push_back(std::move(*foot));
  }
  ASSERT_TRUE(eventually([&] {
    const std::string tree = sway.swaymsg({"-t", "get_tree"}).value_or("");
    std::size_t n = 0;
    for (auto at = tree.find("\"app_id\": \"foot\""); at != std::string::npos; at = tree.find("\"app_id\": \"foot\"", at + 1)) ++n;
    return n == 2;
  }, 20s)) << "the two foot windows never showed";

  LogWatch log;
  log.add((*box)->program_output());
  log.add((*box)->program_log());
  auto program = Process::start({program_path().string()}, sway.program_env(**box, {}), (*box)->home(), (*box)->program_output());
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(log.wait_for(kPageReady, 60s)) << log.tail(60);
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = client_windows_of(sway.x_display(), (*program)->pid())).empty(); }, 30s))
      << "the main window never showed\n" << log.tail(40);

  std::optional<Frame> frame;
  const bool drawn = eventually([&] {
    frame = read_back(sway.x_display(), shown.front());
    return frame && frame->black * 10 < frame->pixels;
  }, 20s);
  ASSERT_TRUE(frame) << "the main window cannot be read back";
  // The tile is narrower than the window's minimum: sway imposed it, as it does on every start
  // beside two windows.
  EXPECT_LT(frame->width, kMainMinWidth) << frame->describe();
  EXPECT_TRUE(drawn) << "the main window stays black: " << frame->describe() << "\n" << log.tail(40);
  (*program)->stop(Millis(5000));
}

}  // namespace
}  // namespace pelzan::e2e

int main(int argc, char** argv) {
  // Before any thread: the namespace of the whole process.
  (void)pelzan::e2e::enter_private_desktop_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
