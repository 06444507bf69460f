// Faults of the file system for store tests, made at the edge rather than by mocking: a file
// size limit (writes fail with EFBIG), no free file descriptor (opening fails with EMFILE), a
// full or read-only tmpfs (writes fail with ENOSPC or EROFS; needs root), and the temporary files
// a write left.
// Tests may run as root, so permissions alone never stop a write.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace pelzan::testsupport {

// While it lives, a write that takes a file past `bytes` fails with EFBIG (SIGXFSZ ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// While it lives, opening or creating any file fails with EMFILE.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    if (lowest_free >= 0) ::close(lowest_free);
    rlimit none = saved_;
    none.rlim_cur = lowest_free >= 0 ? static_cast<rlim_t>(lowest_free) : 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

 private:
  rlimit saved_{};
};

// A small tmpfs mounted on `dir` (made when missing) for the life of the object; fill() takes
// every free block, so that creating an empty file still works and writing data fails with
// ENOSPC, and unfill() gives the space back. mounted() is false when this process may not
// mount (not root, no capability): the test should skip.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::filesystem::path dir, const char* size = "4m") : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string options = std::string("size=") + size;
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& dir() const { return dir_; }

  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(65536, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    ::close(fd);
  }
  void unfill() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }
  // Mounts it again read-only (writes fail with EROFS); false when that is refused.
  bool make_read_only() {
    return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path filler() const { return dir_ / ".filler"; }
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// What a child run on a private tmpfs said, and how it ended.
struct PrivateTmpfsRun {
  bool mounted = false;  // false: no mount namespace or tmpfs here (not root): the test should skip
  int status = 0;        // the child's wait status
  std::string said;      // everything the child passed to `say`
};

// Runs `body` in a child process with a mount namespace of its own and a tmpfs of `size`
// mounted on `dir` (made when missing), so that nothing outside the child sees the mount, which
// the body may fill or make read-only. The body tells the test what it found through `say` and
// answers the child's exit code.
inline PrivateTmpfsRun run_on_private_tmpfs(const std::filesystem::path& dir, const char* size,
                                            const std::function<int(const std::function<void(const std::string&)>& say)>& body) {
  constexpr int kNoMount = 77;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  PrivateTmpfsRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  if (child == 0) {
    ::close(out[0]);
    const std::string options = std::string("size=") + size;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      ::_exit(kNoMount);
    const int code = body([&](const std::string& text) { (void)!::write(out[1], text.data(), text.size()); });
    ::umount2(dir.c_str(), MNT_DETACH);
    ::_exit(code);
  }
  ::close(out[1]);
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.mounted = !(WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoMount);
  return run;
}

// The names in `dir` (not its sub-folders) that a write of `file_name` through the shared
// writer's default temporary name would make (core::is_write_temp_name).
inline std::vector<std::string> write_temp_files(const std::filesystem::path& dir, const std::string& file_name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (core::is_write_temp_name(name, file_name)) found.push_back(name);
  }
  return found;
}

}  // namespace pelzan::testsupport
