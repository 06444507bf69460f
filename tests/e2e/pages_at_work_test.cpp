// The program while its pages are at work, as a user meets it: the main window's sidebar clicked
// through view after view every second for a minute, with two dictations in it. Every
// view asks the native side for what it shows as it opens, so the main page calls a mix of
// commands all the while; the program runs on, crashes nothing and loses no dictation.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e/support/road.hpp"
#include "platform/testing/x_tray.hpp"

namespace pelzan::e2e {
namespace {

using platform::testing::WindowGeometry;

// The main window: the largest window of the program on the desktop.
std::optional<WindowGeometry> main_window(Road& road) {
  std::optional<WindowGeometry> best;
  for (auto id : road.program_windows()) {
    const auto g = platform::testing::window_geometry(road.display(), id);
    if (!best || g.width * g.height > best->width * best->height) best = g;
  }
  if (!best || best->width < 600) return std::nullopt;
  return best;
}

// Gives the window the focus as a click on its task button would (the window manager's own road).
bool activate(Road& road, std::uint64_t window) {
  const std::string command = "DISPLAY=" + road.display() + " xdotool windowactivate --sync " + std::to_string(window) +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The points of the sidebar's entries, from the window's top left: the views of the main list,
// then Settings at the foot.
std::vector<std::pair<int, int>> sidebar_points(const WindowGeometry& window) {
  std::vector<std::pair<int, int>> out;
  for (int row = 0; row < 5; ++row) out.push_back({window.x + 70, window.y + 102 + 38 * row});
  out.push_back({window.x + 70, window.y + window.height - 70});
  return out;
}

TEST(E2ePagesAtWork, AMinuteOfClickingThroughTheMainWindowWithTwoDictationsCrashesNothing) {
  auto opened = Road::open(SandboxOptions{});
  ASSERT_TRUE(opened) << opened.error();
  Road& road = **opened;
  const auto window = main_window(road);
  ASSERT_TRUE(window) << road.failure("windows", "no main window");
  const auto target = road.target_window();
  ASSERT_TRUE(target);
  const auto points = sidebar_points(*window);
  const auto from = road.log().mark();
  const auto start = std::chrono::steady_clock::now();
  std::size_t clicks = 0;
  int dictations = 0;
  std::string dictated;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    ASSERT_TRUE(road.program_running()) << road.failure("pages", "the program ended after " + std::to_string(clicks) + " clicks");
    const auto since = std::chrono::steady_clock::now() - start;
    if ((dictations == 0 && since > std::chrono::seconds(15)) || (dictations == 1 && since > std::chrono::seconds(40))) {
      ASSERT_TRUE(activate(road, *target)) << "the text window could not be given the focus";
      auto d = road.dictate(road.speech());
      ASSERT_TRUE(d) << "dictation " << dictations + 1 << ": " << d.error();
      EXPECT_EQ(normalise_words(d->text), fixture_text()) << d->text;
      ++dictations;
      continue;
    }
    ASSERT_TRUE(platform::testing::click_at(road.display(), points[clicks % points.size()], 1));
    ++clicks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(dictations, 2);
  ASSERT_TRUE(road.program_running()) << road.failure("pages", "the program ended at the end of the minute");
  road.log().poll();
  // No page of the program died on the way, and nothing crashed.
  EXPECT_FALSE(road.log().index_of("ended: it crashed", from)) << road.log().tail(60);
  EXPECT_FALSE(road.log().index_of("pas panic", from)) << road.log().tail(60);
  std::error_code ec;
  const auto reports = road.sandbox().user_data_dir() / "crash_reports";
  const bool none = !std::filesystem::exists(reports, ec) || std::filesystem::is_empty(reports, ec);
  EXPECT_TRUE(none) << "a crash report was written";
}

}  // namespace
}  // namespace pelzan::e2e
