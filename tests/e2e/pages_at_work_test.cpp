// The program while its pages are at work, as a user meets it: the main window's sidebar clicked
// through view after view every second for a minute, with two dictations in it. Every
// view asks the native side for what it shows as it opens, so the main page calls a mix of
// commands all the while; the program runs on, crashes nothing and loses no dictation.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e/support/road.hpp"
#include "platform/testing/x_tray.hpp"
#include "support/processes.hpp"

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

// A number of seconds from the environment, or `fallback`.
int seconds_from(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// PELZAN_E2E_PAGES_SECONDS makes the run longer (an hour by hand: 3600), and
// PELZAN_E2E_PAGES_KILL_SECONDS kills one of the program's web processes that often, the main
// window's and the panel's in turn: the pages come back each time and the clicks and dictations
// go on. A dictation is made every 25 s, the first after 15 s.
TEST(E2ePagesAtWork, AMinuteOfClickingThroughTheMainWindowWithTwoDictationsCrashesNothing) {
  const auto length = std::chrono::seconds(seconds_from("PELZAN_E2E_PAGES_SECONDS", 60));
  const int kill_every = seconds_from("PELZAN_E2E_PAGES_KILL_SECONDS", 0);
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
  int dictations = 0, kills = 0;
  while (std::chrono::steady_clock::now() - start < length) {
    ASSERT_TRUE(road.program_running()) << road.failure("pages", "the program ended after " + std::to_string(clicks) + " clicks");
    const auto since = std::chrono::steady_clock::now() - start;
    if (since > std::chrono::seconds(15 + 25 * dictations)) {
      ASSERT_TRUE(activate(road, *target)) << "the text window could not be given the focus";
      auto d = road.dictate(road.speech());
      ASSERT_TRUE(d) << "dictation " << dictations + 1 << ": " << d.error();
      EXPECT_EQ(normalise_words(d->text), fixture_text()) << d->text;
      ++dictations;
      continue;
    }
    if (kill_every > 0 && since > std::chrono::seconds(kill_every * (kills + 1))) {
      // The main window's web process came first, then the panel's.
      const auto web = testsupport::web_processes_of(road.program_pid());
      if (!web.empty()) ::kill(web[static_cast<std::size_t>(kills) % web.size()], SIGKILL);
      ++kills;
    }
    ASSERT_TRUE(platform::testing::click_at(road.display(), points[clicks % points.size()], 1));
    ++clicks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  EXPECT_GE(dictations, 2);
  ASSERT_TRUE(road.program_running()) << road.failure("pages", "the program ended at the end of the run");
  road.log().poll();
  // No page of the program died on the way but those killed, and nothing crashed. (The watch reads
  // the program's output and its log file, which both hold each line.)
  EXPECT_LE(road.log().lines_with("ended: it crashed", from).size(), 2 * static_cast<std::size_t>(kills))
      << road.log().tail(60);
  EXPECT_FALSE(road.log().index_of("not loaded again", from)) << road.log().tail(60);
  EXPECT_FALSE(road.log().index_of("pas panic", from)) << road.log().tail(60);
  std::error_code ec;
  const auto reports = road.sandbox().user_data_dir() / "crash_reports";
  const bool none = !std::filesystem::exists(reports, ec) || std::filesystem::is_empty(reports, ec);
  EXPECT_TRUE(none) << "a crash report was written";
  std::printf("%zu clicks, %d dictations, %d page processes killed in %lld s\n", clicks, dictations, kills,
              static_cast<long long>(length.count()));
}

}  // namespace
}  // namespace pelzan::e2e
