// The real program on its desktop (GTK windows with their pages, on a private Xvfb) telling the
// user once what it cannot store:
//   - over a first run's data folder and caches on a file system with no room left, its page
//     reaches the same first step of the first-run flow as a start with room (its process does not
//     die writing a cache there), and says that changes cannot be saved until there is room (the
//     full file system is a small tmpfs filled to the last block, which needs root; without it
//     that test is skipped); a shader cache without room is switched off, and the log says so;
//   - with a folder at history.db, its page says that the history cannot be opened and what to
//     do, although its first load of the history fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/support/desktop_start.hpp"
#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFirstStep = "[Onboarding] step signin shown";
constexpr std::string_view kFullNotice = "is full";

// Writes zeros into `dir` until the file system has no block left.
std::expected<void, std::string> fill(const fs::path& dir) {
  const int fd = ::open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot create the filler: ") + std::strerror(errno));
  const std::string block(4096, '\0');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    const int err = errno;
    ::close(fd);
    if (n < 0 && err == ENOSPC) break;
    return std::unexpected(std::string("filling stopped early: ") + std::strerror(err));
  }
  // The last partial block too.
  const int one = ::open((dir / "fill-tail").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (one >= 0) {
    while (::write(one, block.data(), 1) == 1) {
    }
    ::close(one);
  }
  return {};
}

// Counts the lines of the program's console output that contain `needle`: each line of the page
// reaches the console once (the log file has its own copy).
std::size_t console_lines_with(const Sandbox& box, std::string_view needle) {
  std::size_t n = 0;
  const std::string output = testsupport::read_file(box.program_output());
  for (auto at = output.find(needle); at != std::string::npos; at = output.find(needle, at + needle.size())) ++n;
  return n;
}

class StorageNoticeStart : public DesktopStart {
 protected:
  // Starts the program on `box` and waits until its window is on the desktop (and its page said
  // it is ready, when `ready`: a page whose first load of the history fails does not).
  // `overrides` ("NAME=value") replace the sandbox's own values.
  std::expected<std::unique_ptr<Process>, std::string> start(Sandbox& box, LogWatch& log, bool ready,
                                                              const std::vector<std::string>& overrides = {}) {
    auto program = launch(box, log, overrides);
    if (!program) return std::unexpected(program.error());
    if (auto up = shown(**program, log, ready); !up) return std::unexpected(up.error());
    return program;
  }
};

class FullDiskStart : public StorageNoticeStart {
 protected:
  std::unique_ptr<Sandbox> room_, full_;
  bool mounted_ = false;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a full file system is a tmpfs mounted for the test, which needs root";
    auto room = Sandbox::create({.empty_data = true});
    ASSERT_TRUE(room) << room.error();
    room_ = std::move(*room);
    auto full = Sandbox::create({.empty_data = true});
    ASSERT_TRUE(full) << full.error();
    full_ = std::move(*full);
    fs::create_directories(full_->data_home());
    if (::mount("tmpfs", full_->data_home().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    mounted_ = true;
    StorageNoticeStart::SetUp();
  }

  void TearDown() override {
    desktop_.reset();
    if (mounted_) {
      EXPECT_EQ(::umount(full_->data_home().c_str()), 0) << std::strerror(errno);
    }
  }
};

TEST_F(FullDiskStart, ReachesTheFirstRunsFirstStepAndTellsOnceThatChangesCannotBeSaved) {
  {
    // Room for the data, none for the shader cache (the small tmpfs, before it is filled): the
    // cache is switched off before the pages start, and the log file says so.
    const fs::path cache = full_->data_home() / "room-cache";
    fs::create_directories(cache);
    LogWatch log;
    auto program = start(*room_, log, true, {"XDG_CACHE_HOME=" + cache.string()});
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(log.wait_for(kFirstStep, 60s)) << "the first run did not reach its first step with room\n" << log.tail();
    EXPECT_TRUE(log.lines_with(kFullNotice).empty()) << log.tail();
    EXPECT_TRUE((*program)->stop(Millis(10000))) << log.tail();
    const std::string no_room = "[STARTUP] no room for the shader cache at " + (cache / "mesa_shader_cache").string();
    EXPECT_NE(testsupport::read_file(room_->program_log()).find(no_room), std::string::npos) << log.tail();
    EXPECT_EQ(console_lines_with(*room_, no_room), 1u) << log.tail();
  }

  // The caches on the full disk too, as they are when the home folder is there: the intro's WebGL
  // would write its shader cache there.
  const fs::path cache = full_->data_home() / "cache";
  fs::create_directories(cache);
  ASSERT_TRUE(fill(full_->data_home()));
  LogWatch log;
  // No history can be begun on the full disk, so the page does not say it is ready.
  auto program = start(*full_, log, false, {"XDG_CACHE_HOME=" + cache.string()});
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(log.wait_for(kFirstStep, 60s)) << "the first run did not reach its first step on a full disk\n"
                                              << log.tail();
  EXPECT_TRUE(log.lines_with("[framework] the page of window").empty()) << "the page's process died\n" << log.tail();
  // The page's own line, written when it showed the notice; once.
  const std::string told = "[Storage] " + full_->user_data_dir().string() + " is full";
  EXPECT_TRUE(log.wait_for(told, 20s)) << log.tail();
  EXPECT_TRUE(log.lines_with("fatal error").empty()) << log.tail();
  EXPECT_TRUE((*program)->running());
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_EQ(console_lines_with(*full_, told), 1u) << log.tail();
}

TEST_F(StorageNoticeStart, AHistoryThatCannotBeOpenedIsToldOnceAndLeftAlone) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  fs::remove(box.history_db());
  fs::create_directories(box.history_db() / "notes");
  testsupport::write_file(box.history_db() / "notes" / "kept.txt", "mine");

  LogWatch log;
  auto program = start(box, log, false);
  ASSERT_TRUE(program) << program.error();
  // The page's own line, written when it showed the notice; its first load of the history
  // failed, so it never says it is ready.
  const std::string told = "[History] " + box.history_db().string() + " cannot be opened";
  EXPECT_TRUE(log.wait_for(told, 60s)) << log.tail();
  EXPECT_TRUE(log.wait_for("Failed to load history", 10s)) << log.tail();
  EXPECT_TRUE((*program)->running());
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_EQ(console_lines_with(box, told), 1u) << log.tail();
  EXPECT_EQ(testsupport::read_file(box.history_db() / "notes" / "kept.txt"), "mine");
  for (const auto& e : fs::directory_iterator(box.user_data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("history.db.damaged-")) << e.path();
}

}  // namespace
}  // namespace pelzan::e2e
