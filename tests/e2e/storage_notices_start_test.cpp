// The real program on its desktop (GTK windows with their pages, on a private Xvfb) telling the
// user once what it cannot store:
//   - over a first run's data folder and caches on a file system with no room left, its page
//     reaches the same first step of the first-run flow as a start with room (its process does not
//     die writing a cache there), and says that changes cannot be saved until there is room (the
//     full file system is a small tmpfs filled to the last block, which needs root; without it
//     that test is skipped); a shader cache without room is switched off, and the log says so;
//   - with a folder at history.db, its page says that the history cannot be opened and what to
//     do, although its first load of the history fails;
//   - with "User Data" another account's link to a folder of its own, the link goes aside and the
//     program keeps its data in a new folder of the user's; with another account's link at the
//     data folder that cannot be moved aside (a read-only file system), nothing is made through
//     it and its page says once that nothing can be kept until that path is fixed;
//   - with the user's own link to nowhere (a drive not mounted yet) at the data folder, "User
//     Data" or the application data folder, it runs and keeps nothing there, says so once, and
//     finds everything once the link leads to the folder.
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
#include "support/faults.hpp"
#include "support/foreign_file.hpp"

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

// The user's own link that leads nowhere yet (a drive not mounted) at the data folder, at "User
// Data" or at the application data folder: the start goes on with its windows, nothing is made
// where the link leads or in its place, and the page says once that what it holds is not kept.
// Once the link leads to the folder, the next start finds everything there.
TEST_F(StorageNoticeStart, TheUsersOwnLinkToNowhereAtADataFolderStopsNoStart) {
  struct Case {
    const char* name;
    fs::path (*folder)(const Sandbox&);
    std::string_view what;  // what the notice says does not work
  };
  const Case cases[] = {
      {"the data folder", [](const Sandbox& b) { return b.data_home() / "pelzan"; }, "userData"},
      {"User Data", [](const Sandbox& b) { return b.user_data_dir(); }, "userData"},
      {"the application data folder", [](const Sandbox& b) { return b.app_data_dir(); }, "appData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    const fs::path folder = c.folder(box);
    // The folder is on a drive that is not there yet: the link names where it will be.
    const fs::path drive = box.root() / "drive", stash = box.root() / "stash";
    fs::create_directories(stash);
    const fs::path target = drive / folder.filename();
    fs::rename(folder, stash / folder.filename());
    fs::create_symlink(target, folder);

    {
      LogWatch log;
      auto program = start(box, log, false);
      ASSERT_TRUE(program) << program.error();
      // The page's own line, written when it showed the notice.
      const std::string told = "[Storage] " + folder.string() + " cannot be used";
      EXPECT_TRUE(log.wait_for(told, 60s)) << log.tail();
      EXPECT_TRUE((*program)->running()) << log.tail();
      EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
      EXPECT_EQ(console_lines_with(box, "[Storage] "), 1u) << log.tail();
      EXPECT_EQ(console_lines_with(box, std::string(c.what) + " does not work until it is fixed"), 1u) << log.tail();
      EXPECT_TRUE(log.lines_with("Failed to create WebView directory").empty()) << log.tail();
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_FALSE(fs::exists(drive)) << "something was made where the link leads";
      for (const auto& e : fs::directory_iterator(folder.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(folder.filename().string() + ".damaged-")) << e.path();
    }

    // The drive is there: everything is found where it was.
    fs::create_directories(drive);
    fs::rename(stash / folder.filename(), target);
    fs::remove(box.program_output());
    LogWatch log;
    auto program = start(box, log, true);
    ASSERT_TRUE(program) << program.error();
    EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
    EXPECT_EQ(console_lines_with(box, "[Storage] "), 0u) << log.tail();
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::exists(box.user_data_dir() / "instance.lock"));
    EXPECT_NE(testsupport::read_file(box.program_log()).find("===== Setup 阶段完成"), std::string::npos)
        << "the log file is kept where the link leads";
    // The prepared preferences (they name the sandbox's cloud address) were read, not made anew.
    EXPECT_NE(testsupport::read_file(box.app_data_dir() / "pelzan-settings.json").find(box.closed_base()),
              std::string::npos);
  }
}

// What the other account's folder holds, all the way down.
std::vector<fs::path> everything_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A sandbox beside a folder of another account's ("theirs", in the sandbox's home).
class ForeignDataStart : public StorageNoticeStart {
 protected:
  std::unique_ptr<Sandbox> sandbox_;
  fs::path theirs_path_;
  std::unique_ptr<testsupport::ForeignFolder> theirs_;

  void SetUp() override {
    if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
    StorageNoticeStart::SetUp();
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    sandbox_ = std::move(*sandbox);
    theirs_path_ = sandbox_->home() / "theirs";
    theirs_ = std::make_unique<testsupport::ForeignFolder>(theirs_path_);
    ASSERT_TRUE(theirs_->made());
  }
  void TearDown() override {
    theirs_.reset();
    sandbox_.reset();
  }
};

TEST_F(ForeignDataStart, UserDataAsAnotherAccountsLinkGoesAsideForANewFolder) {
  auto& box = *sandbox_;
  const fs::path& theirs = theirs_path_;
  const fs::path kept = box.data_home() / "pelzan" / "prepared";
  fs::rename(box.user_data_dir(), kept);
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, box.user_data_dir()));

  LogWatch log;
  auto program = start(box, log, true);
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_TRUE(everything_in(theirs).empty()) << everything_in(theirs).front();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(box.user_data_dir())));
  EXPECT_TRUE(fs::exists(box.user_data_dir() / "instance.lock"));
  EXPECT_TRUE(fs::exists(box.history_db()));
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(box.data_home() / "pelzan"))
    if (e.path().filename().string().starts_with("User Data.damaged-")) {
      ++aside;
      EXPECT_TRUE(fs::is_symlink(e.path())) << e.path();
    }
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(console_lines_with(box, "cannot be used ("), 0u) << log.tail();
}

// Another account's link at the data folder that cannot be moved aside (its folder is on a file
// system mounted read-only): nothing is kept, nothing is made through it, and the page says once
// that nothing can be kept until that path is fixed; the log names it once, with the same.
TEST_F(ForeignDataStart, ADataFolderThatCannotBeMovedAsideKeepsNothingAndIsToldOnce) {
  auto& box = *sandbox_;
  const fs::path& theirs = theirs_path_;
  testsupport::SmallTmpfs disk(box.data_home(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs as the data folder's parent";
  const fs::path data = box.data_home() / "pelzan";
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, data));
  if (!disk.make_read_only()) GTEST_SKIP() << "the tmpfs cannot be mounted again read-only here";

  LogWatch log;
  auto program = start(box, log, false);
  ASSERT_TRUE(program) << program.error();
  // The page's own line, written when it showed the notice.
  const std::string told = "[Storage] " + data.string() + " cannot be used";
  EXPECT_TRUE(log.wait_for(told, 60s)) << log.tail();
  EXPECT_TRUE((*program)->running());
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_EQ(console_lines_with(box, "[Storage] "), 1u) << log.tail();
  EXPECT_EQ(console_lines_with(box, "userData does not work until it is fixed"), 1u) << log.tail();
  EXPECT_EQ(console_lines_with(box, data.string() + " is a link made by another account (" + theirs.string() +
                                        ", owner uid 65534), which could not be moved aside: Read-only file system "
                                        "(os error 30); it is not used as a folder of the data in this run: nothing "
                                        "can be kept"),
            1u)
      << log.tail();
  EXPECT_TRUE(everything_in(theirs).empty()) << everything_in(theirs).front();
}

}  // namespace
}  // namespace pelzan::e2e
