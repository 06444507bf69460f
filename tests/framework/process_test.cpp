// Real processes: single instance over the Unix socket, and a restart that runs the program
// again with its arguments.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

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

TEST_F(Processes, ARestartRunsTheProgramAgainWithItsArguments) {
  const auto out = dir_ / "runs.txt";
  auto child = start({helper_, "restart", out.string(), "--autostart", "two words"}, std::nullopt, false);
  EXPECT_EQ(wait_exit(child.pid, 20s), 5);
  const std::string line = fmt::format("restart {} --autostart two words\n", out.string());
  EXPECT_EQ(slurp(out), line + line);
}

}  // namespace
