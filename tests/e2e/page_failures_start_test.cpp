// The real program on its desktop (GTK windows with their pages, on a private Xvfb) started from
// an empty data folder as a new user starts it, when what lies under its page fails:
//   - the update address at a loopback server that takes the connection and never answers: the
//     program runs on for 40 s (past the check's own deadline and the time WebKit keeps the
//     context its page messages arrive in), leaves no crash report, and its page tells that the
//     check failed;
//   - the main page's process killed while it is being launched: the program runs on, or, where
//     WebKit itself ends it for that (a page process that dies before it has told WebKit its
//     process id), it leaves a crash report, and the next start reaches its page.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/support/desktop_start.hpp"
#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"
#include "support/processes.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCheckFailed = "[Updater] Failed to check for updates";

std::vector<fs::path> crash_reports(const Sandbox& box) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.user_data_dir() / "crash_reports", ec)) out.push_back(e.path());
  return out;
}

using PageFailureStart = DesktopStart;

TEST_F(PageFailureStart, AnUpdateServerThatNeverAnswersLeavesTheProgramRunningAndTheFailedCheckTold) {
  auto sandbox = Sandbox::create({.empty_data = true});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  LogWatch log;
  const auto started = std::chrono::steady_clock::now();
  auto program = launch(box, log, {"PELZAN_UPDATE_URL=" + box.silent_base() + "/v1/updates"});
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(shown(**program, log)) << log.tail();
  EXPECT_TRUE(log.wait_for(kCheckFailed, 40s)) << "the page did not tell that the check failed\n" << log.tail();
  while ((*program)->running() && std::chrono::steady_clock::now() - started < 40s) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*program)->running()) << "the program ended with " << (*program)->exit_code().value_or(-1) << "\n"
                                     << log.tail();
  EXPECT_TRUE(crash_reports(box).empty()) << log.tail();
  EXPECT_TRUE(log.lines_with("[framework] the page of window").empty()) << "a page's process died\n" << log.tail();
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
}

TEST_F(PageFailureStart, AMainPageProcessKilledAsItIsLaunchedLeavesTheProgramRunningOrAReportAndAWorkingNextStart) {
  auto sandbox = Sandbox::create({.empty_data = true});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  LogWatch log;
  auto program = launch(box, log);
  ASSERT_TRUE(program) << program.error();
  // The first web process, killed the moment it is there: before it has set itself up.
  std::optional<pid_t> killed;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!killed && (*program)->running() && std::chrono::steady_clock::now() < until) {
    if (const auto web = testsupport::web_processes_of((*program)->pid()); !web.empty()) {
      ::kill(web.front(), SIGKILL);
      killed = web.front();
    }
  }
  ASSERT_TRUE(killed) << "no page process appeared\n" << log.tail();

  // WebKit's UI side ends the program when the page process died before it sent its process id
  // (a fatal GLib error, SIGTRAP); after that point the page is loaded again.
  std::this_thread::sleep_for(2s);
  if ((*program)->running()) {
    ASSERT_TRUE(shown(**program, log)) << log.tail();
    EXPECT_TRUE(crash_reports(box).empty()) << log.tail();
    EXPECT_TRUE((*program)->stop(Millis(10000))) << log.tail();
    return;
  }
  EXPECT_EQ((*program)->exit_code(), 128 + SIGTRAP) << log.tail();
  const auto reports = crash_reports(box);
  ASSERT_EQ(reports.size(), 1u) << log.tail();
  EXPECT_NE(testsupport::read_file(reports.front()).find("=== PELZAN CRASH REPORT ==="), std::string::npos);
  EXPECT_TRUE(log.wait_for("!!! APPLICATION CRASH !!!", 5s)) << log.tail();

  // The next start works: its window and page come, and it runs on.
  LogWatch next;
  auto again = launch(box, next, {}, box.root() / "pelzan-again.out");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(shown(**again, next)) << next.tail();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE((*again)->running()) << next.tail();
  EXPECT_EQ(crash_reports(box).size(), 1u) << next.tail();
  EXPECT_TRUE((*again)->stop(Millis(10000))) << next.tail();
}

}  // namespace
}  // namespace pelzan::e2e
