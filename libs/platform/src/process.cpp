#include "platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace pelzan::platform {

namespace {

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
  return {false, 0};
}

std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : o.env)
      if (k == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) out.push_back(k + "=" + v);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ok = false;
  FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct Attributes {
  posix_spawnattr_t attr;
  bool ok = false;
  Attributes() { ok = posix_spawnattr_init(&attr) == 0; }
  ~Attributes() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const SpawnOptions& o) {
  if (o.program.empty()) return std::unexpected(ENOENT);
  int pipe_fds[2] = {-1, -1};
  if (o.out == Stdio::Pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto close_pipe = [&] {
    for (int& fd : pipe_fds)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  };

  FileActions fa;
  Attributes at;
  if (!fa.ok || !at.ok) {
    close_pipe();
    return std::unexpected(ENOMEM);
  }
  int rc = 0;
  auto stdio = [&](Stdio mode, int target, int flags) {
    if (rc) return;
    if (mode == Stdio::Null) rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", flags, 0);
  };
  stdio(o.in, 0, O_RDONLY);
  stdio(o.out, 1, O_WRONLY);
  stdio(o.err, 2, O_WRONLY);
  if (!rc && o.out == Stdio::Pipe) rc = posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], 1);
  if (o.in == Stdio::Pipe || o.err == Stdio::Pipe) rc = rc ? rc : EINVAL;  // only the output is piped
  // Nothing but the three standard descriptors reaches the child.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (!rc && o.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa.actions, o.cwd->c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!rc) rc = posix_spawnattr_setflags(&at.attr, flags);
  if (!rc) rc = posix_spawnattr_setsigmask(&at.attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&at.attr, &all);
  if (rc) {
    close_pipe();
    return std::unexpected(rc);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = child_environment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = o.search_path ? ::posix_spawnp(&pid, argv[0], &fa.actions, &at.attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, argv[0], &fa.actions, &at.attr, argv.data(), envp.data());
  if (rc != 0) {
    close_pipe();
    return std::unexpected(rc);
  }
  int out_fd = -1;
  if (o.out == Stdio::Pipe) {
    ::close(pipe_fds[1]);
    out_fd = pipe_fds[0];
    ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  }
  return ChildProcess(pid, out_fd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill();
  close_output();
}

void ChildProcess::close_output() {
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
}

bool ChildProcess::read_output(std::string& into) {
  if (out_fd_ < 0) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close_output();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    close_output();
    return false;
  }
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(ECHILD);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  return std::optional<ExitStatus>(decode(status));
}

std::expected<ExitStatus, int> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(ECHILD);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  reaped_ = true;
  return decode(status);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
  reaped_ = true;
}

pid_t ChildProcess::release() {
  close_output();
  reaped_ = true;
  return std::exchange(pid_, -1);
}

void reap_in_background(pid_t pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string error_text(int error) {
  char buf[256];
  return std::string(::strerror_r(error, buf, sizeof buf));
}

}  // namespace pelzan::platform
