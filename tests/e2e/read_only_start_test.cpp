// The real program on its desktop (GTK windows with their pages, on a private Xvfb) over a data
// folder it cannot write: first only its logs folder, then the whole data folder. It starts,
// shows its window, its page reads the configuration and the history (and says it is ready),
// the log goes to the console, and nothing in the folder changes.
//
// Root is not stopped by file modes, so as root the folder is made read-only by a read-only
// bind mount in a mount namespace of the program's own (unshare); without the right to make one
// the test is skipped. As another user the folder's write permission is taken away instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::XSession;

constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";

// Mounts `$1` read-only over itself in a new mount namespace, then runs the rest.
const char* const kReadOnlyMount =
    "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"";

bool as_root() { return ::geteuid() == 0; }

// Why a read-only folder cannot be made here, or nothing.
std::optional<std::string> read_only_folder_unavailable(const fs::path& scratch) {
  if (!as_root()) return std::nullopt;
  fs::create_directories(scratch / "probe");
  auto rc = run_program({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         std::string(kReadOnlyMount) + " 2>/dev/null", "sh", (scratch / "probe").string(), "sh", "-c",
                         "! touch \"$0/x\" 2>/dev/null", (scratch / "probe").string()},
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, scratch / "probe.out");
  if (rc && *rc == 0) return std::nullopt;
  return "a read-only bind mount in a private mount namespace is not possible here (CAP_SYS_ADMIN is needed)";
}

// Every file and folder below `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out[e.path().string()] = {S_ISDIR(st.st_mode) ? 0 : static_cast<std::uintmax_t>(st.st_size), mtime};
  }
  return out;
}

// Takes away (or gives back) the write permission of every folder below `dir`, for a user
// other than root.
void set_folders_writable(const fs::path& dir, bool writable) {
  auto apply = [&](const fs::path& p) {
    fs::permissions(p, fs::perms::owner_write, writable ? fs::perm_options::add : fs::perm_options::remove);
  };
  apply(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_directory()) apply(e.path());
}

class ReadOnlyStart : public ::testing::Test {
 protected:
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<XSession> desktop_;

  void SetUp() override {
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    box_ = std::move(*sandbox);
    if (auto why = read_only_folder_unavailable(box_->root() / "scratch")) GTEST_SKIP() << *why;
    auto session = XSession::start();
    ASSERT_TRUE(session) << session.error();
    desktop_ = std::move(*session);
  }

  std::vector<std::string> env() const {
    auto e = box_->program_env(desktop_->display(), {});
    e.push_back("XDG_RUNTIME_DIR=" + box_->runtime_dir().string());
    return e;
  }

  // Starts the program (over `read_only` mounted read-only when given) and waits until its
  // window is on the desktop and its page has read the configuration and the history (or has
  // written the line `ready`).
  std::expected<std::unique_ptr<Process>, std::string> start(LogWatch& log, const std::optional<fs::path>& read_only,
                                                             std::string_view ready = kPageReady) {
    std::vector<std::string> argv = {program_path().string()};
    if (read_only && as_root())
      argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c", kReadOnlyMount, "sh",
                                 read_only->string()});
    auto program = Process::start(argv, env(), box_->home(), box_->program_output());
    if (!program) return std::unexpected(program.error());
    log.add(box_->program_output());
    auto& p = **program;
    const bool shown = platform::testing::eventually(
        [&] { return !p.running() || !client_windows_of(desktop_->display(), p.pid()).empty(); }, 60s);
    if (!p.running())
      return std::unexpected("the program ended during start-up with " + std::to_string(p.exit_code().value_or(-1)) +
                             "\n" + log.tail());
    if (!shown) return std::unexpected("no window of the program appeared\n" + log.tail());
    if (!log.wait_for(ready, 60s))
      return std::unexpected("the page did not read its data (no \"" + std::string(ready) + "\")\n" + log.tail());
    return program;
  }

  // A first start on a writable folder, so that every folder of the program is there.
  void first_start() {
    LogWatch log;
    auto program = start(log, std::nullopt);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE((*program)->stop(Millis(10000))) << log.tail();
    fs::remove(box_->program_output());
  }

  // The system's cause of a refused write: a read-only file system for root, the folder's
  // permission for another user.
  static std::string cause() {
    return as_root() ? "Read-only file system (os error 30)" : "Permission denied (os error 13)";
  }

  // Runs the program over `folder` made read-only and checks what a user sees.
  void run_read_only(const fs::path& folder, const std::vector<std::string>& expected_lines,
                     const std::vector<std::string>& absent_lines = {}, std::string_view ready = kPageReady) {
    const auto before = snapshot(folder);
    const bool had_history = fs::exists(box_->history_db());
    struct Restore {
      fs::path folder;
      ~Restore() {
        if (!as_root()) set_folders_writable(folder, true);
      }
    } restore{folder};
    if (!as_root()) set_folders_writable(folder, false);
    LogWatch log;
    auto program = start(log, folder, ready);
    ASSERT_TRUE(program) << program.error();
    for (const auto& line : expected_lines) EXPECT_TRUE(log.wait_for(line, 10s)) << line << "\n" << log.tail();
    // A history that is there is opened (read-only); one that is not cannot be begun.
    if (had_history) {
      EXPECT_TRUE(log.lines_with("could not be opened at start").empty()) << log.tail();
    }
    for (const auto& line : absent_lines) EXPECT_TRUE(log.lines_with(line).empty()) << line << "\n" << log.tail();
    EXPECT_TRUE(log.lines_with("fatal error").empty()) << log.tail();
    EXPECT_TRUE((*program)->running());
    EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
    EXPECT_EQ(snapshot(folder), before) << "something in the read-only folder changed";
    for (const auto& e : fs::recursive_directory_iterator(box_->root())) {
      if (e.path().filename() == "pelzan.log") {
        EXPECT_EQ(e.path(), box_->program_log()) << "a log file elsewhere";
      }
    }
  }
};

TEST_F(ReadOnlyStart, ALogsFolderThatCannotBeWrittenSendsTheLogToTheConsole) {
  first_start();
  if (HasFatalFailure()) return;
  run_read_only(box_->user_data_dir() / "logs",
                {"pelzan.log cannot be opened (" + cause() + "); the log goes to the console only"});
}

TEST_F(ReadOnlyStart, AWholeDataFolderThatCannotBeWrittenStartsAndReads) {
  first_start();
  if (HasFatalFailure()) return;
  // The one primary holds on a folder that cannot be written: the lock is taken on the
  // existing lock file.
  run_read_only(box_->data_home(),
                {"pelzan.log cannot be opened (" + cause() + "); the log goes to the console only",
                 "history.db cannot be written (" + cause() + "); it is opened read-only"},
                {"the data folder is not locked"});
}

// A data folder that holds nothing but an empty "User Data": no logs, tmp, models or any other
// folder, and none can be made. The folders are determined without being made, so it starts,
// shows its window and its page reads (the defaults; a history that cannot be begun answers
// its error, so the page never says app-ready: it asks for the history instead).
TEST_F(ReadOnlyStart, AnEmptyDataFolderThatCannotBeWrittenStartsAndShowsItsWindow) {
  fs::remove_all(box_->data_home());
  fs::create_directories(box_->user_data_dir());
  run_read_only(box_->data_home(),
                {"pelzan.log cannot be opened (" + cause() + "); the log goes to the console only",
                 "[Config] Config file not found, using default config"},
                {}, "Loading history records, page=1");
}

}  // namespace
}  // namespace pelzan::e2e
