// Later starts of the real program beside a running one (headless back end): a start of the
// same session hands its arguments and working folder over, whatever bytes they hold, and
// ends with 0; a start of another session (another runtime folder) on the same data folder is
// refused and writes nothing there; the tool server still runs beside the primary; a primary
// that was killed leaves the data folder free.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <thread>

#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> session_env(const Sandbox& box, const fs::path& runtime_dir) {
  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  return env;
}

// Starts the program and waits until its set-up has run.
std::expected<std::unique_ptr<Process>, std::string> start_primary(const Sandbox& box, const fs::path& runtime_dir,
                                                                   LogWatch& log) {
  auto program = Process::start({program_path().string()}, session_env(box, runtime_dir), box.home(),
                                box.program_output());
  if (!program) return std::unexpected(program.error());
  log.add(box.program_output());
  if (!log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) return std::unexpected("no end of set-up\n" + log.tail());
  return program;
}

// Runs a later start to its end from `cwd`; answers its exit code.
std::expected<int, std::string> run_later_start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                                const fs::path& cwd, const fs::path& output) {
  auto p = Process::start(argv, env, cwd, output);
  if (!p) return std::unexpected(p.error());
  const auto end = std::chrono::steady_clock::now() + 60s;  // only a start that never ends meets this
  while ((*p)->running()) {
    if (std::chrono::steady_clock::now() >= end) return std::unexpected(std::string("the later start did not end"));
    std::this_thread::sleep_for(10ms);
  }
  return (*p)->exit_code().value_or(-1);
}

struct FileState {
  std::string content;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// Every file and folder under `dir` with its content and modification time.
std::map<std::string, FileState> snapshot(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    FileState s;
    s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (e.is_regular_file()) s.content = testsupport::read_file(e.path());
    out[fs::relative(e.path(), dir).string()] = std::move(s);
  }
  return out;
}

TEST(SecondStart, HandsOverArgumentsAndAFolderThatAreNotUtf8AndEndsWithZero) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  LogWatch log;
  auto primary = start_primary(box, box.runtime_dir(), log);
  ASSERT_TRUE(primary) << primary.error();

  // Linux allows any bytes but '/' and NUL in a folder name.
  const fs::path odd_folder = box.root() / "dict\xe9\xff";
  fs::create_directories(odd_folder);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path cwd;
    std::string folder_in_log;  // stray bytes as \xNN
  };
  const Case cases[] = {
      {"a sign-in link with raw bytes", {"pelzan://auth?token=t\xff&state=s\xfe"}, box.home(), box.home().string()},
      {"a working folder with raw bytes", {}, odd_folder, (box.root() / "dict\\xe9\\xff").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log.mark();
    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fs::path output = box.root() / "later.out";
    auto code = run_later_start(argv, session_env(box, box.runtime_dir()), c.cwd, output);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << testsupport::read_file(output);
    EXPECT_TRUE(log.wait_for(fmt::format("handed over {} arguments from the folder {}", argv.size(), c.folder_in_log),
                             Millis(10000), mark))
        << log.tail();
    EXPECT_TRUE(log.wait_for("[SingleInstance] 检测到第二次启动请求", Millis(10000), mark)) << log.tail();
  }
  // The link reached the sign-in handler, which refused it: no sign-in was waiting for it.
  EXPECT_TRUE(log.wait_for("deep link state mismatch", Millis(10000))) << log.tail();
  EXPECT_TRUE((*primary)->running()) << log.tail();
}

// Without a runtime folder, the program and a later start with a link find the same folder of
// this user's alone: the cache folder, or, where its path is too long for a socket, a folder in
// /tmp that the cache folder announces. The fixed name an earlier build used in /tmp, made first
// by another account, changes nothing.
TEST(SecondStart, WithoutARuntimeFolderALinkStillReachesTheRunningProgram) {
  const fs::path old_name = fs::path("/tmp") / fmt::format("com.pelzan.desktop-{}", ::getuid());
  const testsupport::ForeignFolder taken(old_name);

  for (const bool long_cache : {false, true}) {
    SCOPED_TRACE(long_cache ? "a cache path too long for a socket" : "the cache folder");
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    const fs::path cache = long_cache ? box.root() / std::string(80, 'c') : box.root() / "cache";
    auto env = box.program_env("", {});
    std::erase_if(env, [](const std::string& v) { return v.starts_with("XDG_CACHE_HOME="); });
    env.push_back("XDG_CACHE_HOME=" + cache.string());
    env.push_back("PELZAN_BACKEND=headless");

    LogWatch log;
    auto primary = Process::start({program_path().string()}, env, box.home(), box.program_output());
    ASSERT_TRUE(primary) << primary.error();
    log.add(box.program_output());
    ASSERT_TRUE(log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) << log.tail();

    const fs::path own = cache / "com.pelzan.desktop";
    fs::path folder = own;
    if (long_cache) {
      const std::string announced = testsupport::read_file(own / "instance-folder");
      ASSERT_TRUE(announced.ends_with("\n")) << announced;
      folder = announced.substr(0, announced.size() - 1);
      ASSERT_EQ(folder.parent_path(), "/tmp");
    }
    struct Removed {
      fs::path dir;
      ~Removed() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
      }
    } removed{long_cache ? folder : fs::path()};
    const fs::path socket = folder / "com.pelzan.desktop.instance.sock";
    EXPECT_TRUE(log.wait_for("single instance: XDG_RUNTIME_DIR is not set, so it listens on " + socket.string(),
                             Millis(10000)))
        << log.tail();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::size_t mark = log.mark();
    const fs::path output = box.root() / "later.out";
    auto code = run_later_start({program_path().string(), "pelzan://auth?token=t&state=s"}, env, box.home(), output);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << testsupport::read_file(output);
    EXPECT_EQ(testsupport::read_file(output).find("startup refused"), std::string::npos)
        << testsupport::read_file(output);
    EXPECT_TRUE(log.wait_for("a later start handed over 2 arguments", Millis(10000), mark)) << log.tail();
    EXPECT_TRUE(log.wait_for("[SingleInstance] 检测到第二次启动请求", Millis(10000), mark)) << log.tail();
    EXPECT_TRUE((*primary)->running()) << log.tail();
    (*primary)->stop();
  }
  if (taken.made()) {
    struct stat st {};
    ASSERT_EQ(::lstat(old_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the old fixed folder was touched";
  }
}

TEST(SecondStart, AStartOfAnotherSessionOnTheSameDataFolderIsRefusedAndWritesNothing) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  LogWatch log;
  auto primary = start_primary(box, box.runtime_dir(), log);
  ASSERT_TRUE(primary) << primary.error();
  const fs::path other_runtime = box.root() / "runtime-other";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all);

  // The running primary may still append to its log file; every other file stays as it is.
  const fs::path log_file = fs::relative(box.program_log(), box.data_home());
  auto before = snapshot(box.data_home());
  const fs::path output = box.root() / "other-session.out";
  auto code = run_later_start({program_path().string(), "pelzan://auth?token=x"}, session_env(box, other_runtime),
                              box.home(), output);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  const std::string said = testsupport::read_file(output);
  EXPECT_NE(said.find("Pelzan startup refused: another Pelzan runs on the data folder " + box.user_data_dir().string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("another session"), std::string::npos) << said;
  EXPECT_NE(said.find("[pelzan][ERROR] [STARTUP] another Pelzan runs"), std::string::npos) << said;
  auto after = snapshot(box.data_home());
  ASSERT_TRUE(before.contains(log_file.string()) && after.contains(log_file.string()));
  const std::string log_before = before[log_file.string()].content, log_after = after[log_file.string()].content;
  EXPECT_TRUE(log_after.starts_with(log_before));
  EXPECT_EQ(log_after.find("应用启动开始", log_before.size()), std::string::npos) << "the refused start wrote the log";
  before.erase(log_file.string());
  after.erase(log_file.string());
  EXPECT_EQ(before, after);
  for (const auto& [name, state] : after) EXPECT_TRUE(before.contains(name)) << "new: " << name;

  // The tool server reads the stores beside the primary; it takes no lock.
  auto tool_server = run_program({program_path().string(), "mcp"}, session_env(box, other_runtime),
                                 box.root() / "mcp.out", Millis(30000));
  ASSERT_TRUE(tool_server) << tool_server.error();
  EXPECT_EQ(*tool_server, 0) << testsupport::read_file(box.root() / "mcp.out");

  // A primary that was killed holds nothing: the next start of the other session is the primary.
  ::kill((*primary)->pid(), SIGKILL);
  (*primary)->stop();
  LogWatch next_log;
  auto next = Process::start({program_path().string()}, session_env(box, other_runtime), box.home(), output);
  ASSERT_TRUE(next) << next.error();
  next_log.add(output);
  EXPECT_TRUE(next_log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) << next_log.tail();
  EXPECT_TRUE((*next)->running()) << next_log.tail();
}

// A FIFO at the lock's name: another account's goes aside and the start holds the lock in a file
// of its own (a start of another session is refused); the user's own is left as it is, the
// start runs without the lock, and the log names it once.
TEST(SecondStart, AFifoAtTheLockGoesAsideWhenItIsAnotherAccountsAndIsNamedWhenItIsTheUsers) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "another account's FIFO" : "the user's own FIFO");
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    const fs::path lock = box.user_data_dir() / "instance.lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
    if (theirs) {
      ASSERT_EQ(::chown(lock.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
    }
    LogWatch log;
    auto primary = start_primary(box, box.runtime_dir(), log);
    ASSERT_TRUE(primary) << primary.error();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(box.user_data_dir()))
      if (e.path().filename().string().starts_with("instance.lock.damaged-")) aside.push_back(e.path());
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    const std::string unlocked = "the data folder is not locked for this process";
    if (!theirs) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(log.lines_with(lock.string() + " is a FIFO, not a file; it is left as it is").size(), 1u) << log.tail();
      EXPECT_TRUE((*primary)->running()) << log.tail();
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << log.tail();
    ::lstat(aside[0].c_str(), &st);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(log.lines_with(unlocked).empty()) << log.tail();

    const fs::path other_runtime = box.root() / "runtime-other";
    fs::create_directories(other_runtime);
    fs::permissions(other_runtime, fs::perms::owner_all);
    const fs::path output = box.root() / "other-session.out";
    auto code = run_later_start({program_path().string()}, session_env(box, other_runtime), box.home(), output);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 1) << testsupport::read_file(output);
    EXPECT_NE(testsupport::read_file(output).find("another session"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelzan::e2e
