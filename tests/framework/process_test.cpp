// Real processes: single instance over the Unix socket, and a restart that runs the program
// again with its arguments.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/env.hpp"
#include "support/foreign_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
};

Child spawn(const std::vector<std::string>& args, const std::optional<fs::path>& cwd, bool capture) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture) {
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    ::close(pipe_fds[1]);
    c.out = pipe_fds[0];
  }
  return c;
}

// The exit code, or nothing when the process has not ended within the time.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket path inside must stay below the 108 bytes of a Unix address.
    static int serial = 0;
    dir_ = fs::temp_directory_path() / fmt::format("pzp{}-{}", ::getpid(), ++serial);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "elsewhere");
  }
  void TearDown() override {
    for (pid_t pid : children_) {  // a failed test leaves no process behind
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(dir_);
  }
  Child start(const std::vector<std::string>& args, const std::optional<fs::path>& cwd, bool capture) {
    Child c = spawn(args, cwd, capture);
    if (c.pid > 0) children_.push_back(c.pid);
    return c;
  }
  std::vector<pid_t> children_;
  fs::path dir_;
  const std::string helper_ = pelzan::testsupport::in_build(FRAMEWORK_PROCESS_HELPER);
};

TEST_F(Processes, ASecondInstanceHandsItsArgumentsToTheFirstAndEnds) {
  const auto out = dir_ / "received.txt";
  auto first = start({helper_, "single", (dir_ / "run").string(), out.string()}, std::nullopt, true);
  ASSERT_EQ(read_line(first.out, 10s), "ready");
  EXPECT_TRUE(fs::exists(dir_ / "run" / "com.pelzan.helper.instance.sock"));

  auto second = start({helper_, "single", (dir_ / "run").string(), out.string(), "pelzan://login?code=42"},
                      dir_ / "elsewhere", false);
  EXPECT_EQ(wait_exit(second.pid, 10s), 0);
  EXPECT_EQ(wait_exit(first.pid, 10s), 0);  // its callback exits once it has the arguments
  ::close(first.out);
  EXPECT_EQ(slurp(out), fmt::format("single {} {} pelzan://login?code=42|{}\n", (dir_ / "run").string(), out.string(),
                                    (dir_ / "elsewhere").string()));
  EXPECT_FALSE(fs::exists(dir_ / "run" / "com.pelzan.helper.instance.sock"));
}

TEST_F(Processes, AStaleSocketFileDoesNotStopTheNextFirstInstance) {
  const auto out = dir_ / "received.txt";
  auto crashed = start({helper_, "single", (dir_ / "run").string(), out.string()}, std::nullopt, true);
  ASSERT_EQ(read_line(crashed.out, 10s), "ready");
  ::kill(crashed.pid, SIGKILL);  // leaves its socket file behind
  wait_exit(crashed.pid, 10s);
  ::close(crashed.out);
  ASSERT_TRUE(fs::exists(dir_ / "run" / "com.pelzan.helper.instance.sock"));

  auto first = start({helper_, "single", (dir_ / "run").string(), out.string()}, std::nullopt, true);
  ASSERT_EQ(read_line(first.out, 10s), "ready");
  auto second = start({helper_, "single", (dir_ / "run").string(), out.string(), "again"}, std::nullopt, false);
  EXPECT_EQ(wait_exit(second.pid, 10s), 0);
  EXPECT_EQ(wait_exit(first.pid, 10s), 0);
  ::close(first.out);
  EXPECT_NE(slurp(out).find(" again|"), std::string::npos);
}

// Without a usable runtime folder the instance lives in a folder of this user's alone, which the
// first start and the later one both find: the fixed name an earlier build used in /tmp, taken
// by another account first, changes nothing.
TEST_F(Processes, WithoutAUsableRuntimeFolderALaterStartStillHandsOver) {
  const fs::path old_name = fs::path("/tmp") / fmt::format("com.pelzan.helper-{}", ::getuid());
  const pelzan::testsupport::ForeignFolder taken(old_name);
  fs::create_directories(dir_ / "foreign-run");
  ASSERT_EQ(::chown((dir_ / "foreign-run").c_str(), 65534, 65534), 0);

  struct Case {
    const char* name;
    std::optional<fs::path> runtime;
    fs::path cache;
    bool announced;  // the cache folder's socket path is too long: a folder in /tmp
  };
  const Case cases[] = {
      {"no runtime folder", std::nullopt, dir_ / "cache", false},
      {"a runtime folder of another account", dir_ / "foreign-run", dir_ / "cache2", false},
      {"no runtime folder and a long cache path", std::nullopt, dir_ / std::string(90, 'c'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelzan::testsupport::EnvVar runtime("XDG_RUNTIME_DIR",
                                        c.runtime ? std::optional<std::string>(c.runtime->string()) : std::nullopt);
    pelzan::testsupport::EnvVar cache("XDG_CACHE_HOME", c.cache.string());
    const auto out = dir_ / "received.txt";
    fs::remove(out);
    auto first = start({helper_, "single", "-", out.string()}, std::nullopt, true);
    // The first start says where it listens, then that it is ready.
    std::string said;
    for (std::string line; (line = read_line(first.out, 10s)) != "ready" && !line.empty();) said += line + "\n";
    const fs::path own = c.cache / "com.pelzan.helper";
    fs::path socket_dir = own;
    if (c.announced) {
      std::string text = slurp(own / "instance-folder");
      ASSERT_TRUE(text.ends_with("\n")) << text;
      socket_dir = text.substr(0, text.size() - 1);
      EXPECT_EQ(socket_dir.parent_path(), "/tmp");
    }
    struct Removed {
      fs::path dir;
      bool in_tmp;
      ~Removed() {
        std::error_code ec;
        if (in_tmp) fs::remove_all(dir, ec);
      }
    } removed{socket_dir, c.announced};
    EXPECT_TRUE(fs::exists(socket_dir / "com.pelzan.helper.instance.sock"));
    EXPECT_NE(said.find(fmt::format("[framework] single instance: {}, so it listens on {}",
                                    c.runtime ? fmt::format("XDG_RUNTIME_DIR {} belongs to another user (uid 65534)",
                                                            c.runtime->string())
                                              : std::string("XDG_RUNTIME_DIR is not set"),
                                    (socket_dir / "com.pelzan.helper.instance.sock").string())),
              std::string::npos)
        << said;
    struct stat st {};
    ASSERT_EQ(::lstat(socket_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto second = start({helper_, "single", "-", out.string(), "pelzan://login?code=7"}, dir_ / "elsewhere", false);
    EXPECT_EQ(wait_exit(second.pid, 10s), 0);
    EXPECT_EQ(wait_exit(first.pid, 10s), 0);
    ::close(first.out);
    EXPECT_EQ(slurp(out),
              fmt::format("single - {} pelzan://login?code=7|{}\n", out.string(), (dir_ / "elsewhere").string()));
    EXPECT_FALSE(fs::exists(socket_dir / "com.pelzan.helper.instance.sock"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(old_name.c_str(), &st), 0);
  if (taken.made()) {
    EXPECT_EQ(st.st_uid, 65534u) << "the old fixed folder was touched";
  }
}

TEST_F(Processes, ARestartRunsTheProgramAgainWithItsArguments) {
  const auto out = dir_ / "runs.txt";
  auto child = start({helper_, "restart", out.string(), "--autostart", "two words"}, std::nullopt, false);
  EXPECT_EQ(wait_exit(child.pid, 20s), 5);
  const std::string line = fmt::format("restart {} --autostart two words\n", out.string());
  EXPECT_EQ(slurp(out), line + line);
}

}  // namespace
