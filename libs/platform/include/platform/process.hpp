// Starting child processes without a shell: the argument vector goes to the program as it is,
// over posix_spawn. The child inherits no descriptor but the three standard ones, each of which
// is the null device, a pipe to the parent, or the parent's own.
//
//   auto child = platform::ChildProcess::spawn({.program = path, .args = {"--version"},
//                                                .out = platform::Stdio::Pipe});
//   ... child->read_output(), child->try_wait(), child->kill() ...
//
// A ChildProcess that is dropped while its process still runs kills and reaps it; release()
// hands the process over instead (the caller reaps it, for example with reap_in_background).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelzan::platform {

enum class Stdio : std::uint8_t { Null, Pipe, Inherit };

struct SpawnOptions {
  std::string program;            // a path; a bare name only with search_path
  std::vector<std::string> args;  // without the program itself
  bool search_path = false;       // look a bare name up on the parent's PATH (posix_spawnp)
  // Variables set (or replaced) in the child's environment; all others are inherited.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;  // the child's working directory; the parent's when absent
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  bool new_session = false;  // the child leads a session of its own (setsid)
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

class ChildProcess {
 public:
  // The errno of the failed start (an exec failure included).
  static std::expected<ChildProcess, int> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Appends what the output pipe holds now, without blocking. Answers false once the pipe is at
  // its end (or there is no pipe).
  bool read_output(std::string& into);
  // The exit status once the process ended (it is reaped then), nothing while it runs. An
  // error of waitpid is reported as its errno.
  std::expected<std::optional<ExitStatus>, int> try_wait();
  // Blocks until the process ends.
  std::expected<ExitStatus, int> wait();
  // SIGKILL, then reaps it.
  void kill();
  // Gives the process up: nothing is killed or reaped on destruction. Answers its id.
  pid_t release();

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  void close_output();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// A detached thread that waits for the process, so it leaves no zombie.
void reap_in_background(pid_t pid);

// The text of an errno value.
std::string error_text(int error);

}  // namespace pelzan::platform
