#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/data_file.hpp"
#include "core/store_file.hpp"

namespace pelzan::core {

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that accepts nothing
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

namespace fs = std::filesystem;

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
};

// Why the folder `st` tells of is open to another account, as the folder of a write (`above`
// false: it must be the user's own) or as a folder above one (the user's or root's): another
// owner, or writable by its group or by others without the sticky bit (in a sticky folder no one
// but its owner and an entry's owner can move or remove the entry). Nothing when it is closed.
std::optional<std::string> open_to_others(const struct stat& st, bool above) {
  if (st.st_uid != ::geteuid() && (!above || st.st_uid != 0))
    return fmt::format("a folder of another account (owner uid {})", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("a folder that other accounts can write (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

// What stopped a walk: the errno, and for a refusal (EPERM) what stands in the way and why.
struct WalkFailure {
  int error = 0;
  fs::path blocker;
  std::string cause;  // empty for a failure of the file system
};

// Opens the folder `dir` name by name, each level relative to the one before and without
// following a link (O_DIRECTORY|O_NOFOLLOW), so that nothing swapped on the way is ever gone
// through: a link met is looked at and followed by hand only when the user made it (or root, for
// one that leads to a folder further up: the system's own links), as foreign_link_on_the_way
// rules. With `create`, a missing level is made kPrivateFolderMode whatever the umask. With
// `closed_way`, every folder above `dir` (not `dir` itself) must be closed to other accounts
// (open_to_others); a level is checked before anything is made in it. Nothing is made where a
// link leads that leads nowhere (a drive not mounted yet): ENOTDIR, as mkdir at the link answers.
// Answers the descriptor of `dir` (opened for reading when it may be, close-on-exec).
std::expected<int, WalkFailure> walk_to_folder(const fs::path& dir, bool create, bool closed_way) {
  const uid_t me = ::geteuid();
  constexpr int kLevel = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto failed = [](int err) { return std::unexpected(WalkFailure{err, {}, {}}); };
  const auto refused = [](fs::path blocker, std::string cause) {
    return std::unexpected(WalkFailure{EPERM, std::move(blocker), std::move(cause)});
  };
  struct Name {
    std::string name;
    bool in_link = false;  // a name of a link's target
  };
  std::vector<Name> todo;  // the names still to walk, the next one last
  const auto push = [&todo](const fs::path& p, bool in_link) {
    std::vector<Name> names;
    for (const auto& part : p.relative_path())
      if (!part.empty() && part != ".") names.push_back({part.string(), in_link});
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  const fs::path start = dir.is_absolute() ? fs::path("/") : fs::path(".");
  push(dir, false);
  Fd cur(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return failed(errno);
  fs::path at = start;
  const auto check_above = [&](int fd) -> std::optional<std::string> {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fmt::format("a folder that cannot be looked at ({})", std::strerror(errno));
    return open_to_others(st, true);
  };
  if (closed_way && !todo.empty())
    if (auto why = check_above(cur.fd)) return refused(at, *why);
  int links = 0, rounds = 0;
  while (!todo.empty()) {
    const Name next_name = std::move(todo.back());
    todo.pop_back();
    const std::string& name = next_name.name;
    const bool last = todo.empty();
    struct stat st{};
    if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return failed(errno);
      if (next_name.in_link) return failed(ENOTDIR);
      const bool made = ::mkdirat(cur.fd, name.c_str(), kPrivateFolderMode) == 0;
      if (!made && errno != EEXIST) return failed(errno);
      Fd next(::openat(cur.fd, name.c_str(), kLevel));
      if (next.fd < 0 || !made) {
        // Taken meanwhile: looked at again like anything found there.
        if (++rounds > 8) return failed(EAGAIN);
        todo.push_back(next_name);
        continue;
      }
      // The umask may have taken bits of the owner's; the folder is the owner's alone either way.
      (void)::fchmodat(AT_FDCWD, fmt::format("/proc/self/fd/{}", next.fd).c_str(), kPrivateFolderMode, 0);
      at /= name;
      cur.reset(next.release());
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me && (last || st.st_uid != 0))
        return refused(at / name, fmt::format("{} (owner uid {})", kLinkMadeByOther, st.st_uid));
      if (++links > 40) return failed(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(cur.fd, name.c_str(), target.data(), target.size());
      if (n < 0) return failed(errno);
      target.resize(static_cast<std::size_t>(n));
      const bool absolute = !target.empty() && target.front() == '/';
      if (absolute) {
        cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.fd < 0) return failed(errno);
        at = "/";
      }
      const std::size_t before = todo.size();
      push(target, true);
      if (closed_way && absolute && todo.size() > before)
        if (auto why = check_above(cur.fd)) return refused(at, *why);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    Fd next(::openat(cur.fd, name.c_str(), kLevel));
    if (next.fd < 0) {
      // Changed between the look and the open: looked at again.
      if ((errno == ELOOP || errno == ENOTDIR || errno == ENOENT) && ++rounds <= 8) {
        todo.push_back(next_name);
        continue;
      }
      return failed(errno);
    }
    at = name == ".." ? at.parent_path() : at / name;
    cur.reset(next.release());
    if (closed_way && !last)
      if (auto why = check_above(cur.fd)) return refused(at, *why);
  }
  // Opened again for reading, so that it can be flushed; a folder the user may enter and write but
  // not list keeps its path descriptor.
  if (const int readable = ::openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); readable >= 0) return readable;
  return cur.release();
}

// The text told of a folder refused by a walk or by its own check.
std::string refusal_text(const fs::path& dir, const fs::path& blocker, const std::string& cause) {
  if (blocker.lexically_normal() == dir.lexically_normal()) return fmt::format("{} is {}", dir.string(), cause);
  return fmt::format("{} is inside {}, {}", dir.string(), blocker.string(), cause);
}

std::mutex& step_hook_mutex() {
  static std::mutex m;
  return m;
}
WriteStepHook& step_hook() {
  static WriteStepHook hook;
  return hook;
}
std::atomic<bool> step_hook_set{false};

// What the test's hook answers before `next`: 0 to go on.
int before_step(WriteStep next) {
  if (!step_hook_set.load(std::memory_order_acquire)) return 0;
  WriteStepHook hook;
  {
    std::lock_guard g(step_hook_mutex());
    hook = step_hook();
  }
  return hook ? hook(next) : 0;
}

// A temporary name of write_temp_template's form for the file `name`: six letters or digits.
std::string new_temp_name(const std::string& name) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t mixed = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^
                                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  std::string out = "." + name + std::string(kWriteTempMarker);
  for (unsigned char b : bytes) out += kLetters[b % kLetters.size()];
  return out;
}

std::expected<void, WriteFailure> write_with_steps(const fs::path& path, const std::function<int(int fd)>& fill,
                                                   WriteFileOptions options) {
  const auto fail_at = [](WriteStep step, int err) { return std::unexpected(WriteFailure{step, err}); };
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail_at(WriteStep::CreateTemp, EISDIR);
  if (options.temp_path) {
    const fs::path temp_name = options.temp_path->filename();
    if (options.temp_path->parent_path() != path.parent_path() || temp_name.empty() || temp_name == "." ||
        temp_name == "..")
      return fail_at(WriteStep::CreateTemp, EINVAL);
  }
  // The folder is opened once, walking its path without going through a link another account
  // made, and everything after is done relative to it: whatever is swapped at its path meanwhile
  // gets nothing, and what this write made is removed from the folder it was made in.
  auto opened = walk_to_folder(dir, options.make_folder, false);
  if (!opened) return fail_at(WriteStep::CreateTemp, opened.error().error);
  const Fd folder(*opened);
  struct stat folder_st{};
  if (::fstat(folder.fd, &folder_st) != 0) return fail_at(WriteStep::CreateTemp, errno);
  // A person's data goes only in a folder of the user's own that no other account can write,
  // where no one else can read it or put something at its names; an export goes where the user
  // asked.
  if (!options.follow_umask && open_to_others(folder_st, false)) return fail_at(WriteStep::CreateTemp, EPERM);
  if (const int err = before_step(WriteStep::CreateTemp); err != 0) return fail_at(WriteStep::CreateTemp, err);
  // Two writers never share a temporary file: a given name is created new, and the default one
  // is unique to this write.
  constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  std::string temp;
  Fd fd;
  if (options.temp_path) {
    temp = options.temp_path->filename().string();
    fd.reset(::openat(folder.fd, temp.c_str(), kTempFlags, kPrivateFileMode));
  } else {
    for (int attempt = 0; attempt < 100 && fd.fd < 0; ++attempt) {
      temp = new_temp_name(name);
      fd.reset(::openat(folder.fd, temp.c_str(), kTempFlags, kPrivateFileMode));
      if (fd.fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd.fd < 0) return fail_at(WriteStep::CreateTemp, errno);
  const auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteFailure> {
    fd.reset();
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return std::unexpected(WriteFailure{step, err});
  };
  mode_t mode = kPrivateFileMode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else if (options.follow_umask) {
    struct stat st{};
    mode = ::fstatat(folder.fd, name.c_str(), &st, 0) == 0 && st.st_uid == ::geteuid()
               ? (st.st_mode & 07777)
               : (kExportFileMode & ~current_umask());
  }
  if (::fchmod(fd.fd, mode) != 0) return fail(WriteStep::CreateTemp, errno);
  if (const int err = before_step(WriteStep::Write); err != 0) return fail(WriteStep::Write, err);
  if (const int e = fill(fd.fd); e != 0) return fail(WriteStep::Write, e);
  if (const int err = before_step(WriteStep::Sync); err != 0) return fail(WriteStep::Sync, err);
  if (::fsync(fd.fd) != 0) return fail(WriteStep::Sync, errno);
  if (const int err = before_step(WriteStep::Rename); err != 0) return fail(WriteStep::Rename, err);
  if (::renameat(folder.fd, temp.c_str(), folder.fd, name.c_str()) != 0) return fail(WriteStep::Rename, errno);
  fd.reset();
  if (const int err = before_step(WriteStep::SyncFolder); err != 0) return fail_at(WriteStep::SyncFolder, err);
  // Some file systems cannot flush a folder (and a folder that may not be read was opened as a
  // path only); the rename itself has happened.
  if (::fsync(folder.fd) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF)
    return fail_at(WriteStep::SyncFolder, errno);
  return {};
}

}  // namespace

void set_write_step_hook(WriteStepHook hook) {
  std::lock_guard g(step_hook_mutex());
  step_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  step_hook() = std::move(hook);
}

int make_private_folders(const std::filesystem::path& dir) {
  struct stat st{};
  if (dir.empty()) return 0;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int err = make_private_folders(dir.parent_path()); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) {
    // Made meanwhile by another thread or process: that one's, as it is.
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err == EEXIST ? ENOTDIR : err;
  }
  // The umask may have taken bits of the owner's; the folder is the owner's alone either way.
  (void)::chmod(dir.c_str(), kPrivateFolderMode);
  return 0;
}

int make_own_folder(const std::filesystem::path& dir) {
  auto opened = walk_to_folder(dir, true, true);
  if (!opened) {
    if (!opened.error().cause.empty())
      tell_refused_folder(dir, opened.error().blocker, refusal_text(dir, opened.error().blocker, opened.error().cause),
                          kOutsideFolderRefused);
    return opened.error().error;
  }
  const Fd folder(*opened);
  struct stat st{};
  if (::fstat(folder.fd, &st) != 0) return errno;
  if (auto why = open_to_others(st, false)) {
    tell_refused_folder(dir, dir, refusal_text(dir, dir, *why), kOutsideFolderRefused);
    return EPERM;
  }
  return 0;
}

int remove_own_file(const std::filesystem::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto opened = walk_to_folder(dir, false, false);
  if (!opened) return opened.error().error;
  const Fd folder(*opened);
  struct stat st{};
  if (::fstat(folder.fd, &st) != 0) return errno;
  if (open_to_others(st, false)) return EPERM;
  if (::unlinkat(folder.fd, path.filename().c_str(), 0) != 0) return errno;
  return 0;
}

bool refused_by_file_system(int err) {
  return err == EROFS || err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
}

int create_private_file(const std::filesystem::path& path) {
  // Made in the folder opened, so that nothing is made through another account's link or folder
  // on the way.
  auto folder = open_own_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!folder) return folder.error();
  const DataFile held(*folder, 0);
  const int fd = ::openat(*folder, path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  (void)::fchmod(fd, kPrivateFileMode);
  ::close(fd);
  return 0;
}

unsigned current_umask() {
  // Linux tells it in /proc; asking umask(2) would change it for every thread for a moment.
  if (auto status = read_regular_file("/proc/self/status", 1 << 16)) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      unsigned value = 0;
      bool any = false;
      for (std::size_t i = at + 7; i < status->size() && (*status)[i] != '\n'; ++i) {
        const char c = (*status)[i];
        if (c >= '0' && c <= '7') {
          value = value * 8 + static_cast<unsigned>(c - '0');
          any = true;
        } else if (c != ' ' && c != '\t') {
          break;
        }
      }
      if (any) return value & 0777;
    }
  }
  return 022;
}

namespace {

// Narrows what `fd` (a folder) holds, below it.
void narrow_folder(int fd, const std::filesystem::path& dir, Narrowed& out, int depth) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    out.failed.push_back(dir);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && !is_damaged_name(name)) {
      // (A link already moved aside by its store keeps the damaged name: it is not told again.)
      // A link another account made is told whatever it leads to; the user's own when it leads
      // to a file of another account.
      struct stat target{};
      if (st.st_uid != ::geteuid() || (::fstatat(::dirfd(d), e->d_name, &target, 0) == 0 &&
                                       S_ISREG(target.st_mode) && target.st_uid != ::geteuid()))
        out.foreign_links.push_back(dir / std::string(name));
    }
    if (!folder && !S_ISREG(st.st_mode)) continue;  // links, FIFOs, devices and sockets stay as they are
    if (st.st_uid != ::geteuid()) continue;          // another account's is never changed, nor looked into
    if (!folder && (st.st_mode & 077) == 0) continue;
    // Opened without following a link, and without blocking should the name have changed.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    const int child = ::openat(::dirfd(d), e->d_name, flags);
    const std::filesystem::path path = dir / std::string(name);
    if (child < 0) {
      if ((st.st_mode & 077) != 0) out.failed.push_back(path);
      continue;
    }
    struct stat now{};
    if (::fstat(child, &now) != 0 || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      ::close(child);
      continue;
    }
    if ((now.st_mode & 077) != 0) {
      if (::fchmod(child, now.st_mode & 07700) == 0)
        ++(folder ? out.folders : out.files);
      else
        out.failed.push_back(path);
    }
    if (folder && depth < 64)
      narrow_folder(child, path, out, depth + 1);
    else
      ::close(child);
  }
  ::closedir(d);
}

}  // namespace

Narrowed narrow_to_owner(const std::filesystem::path& root) {
  Narrowed out;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;  // no folder (or a link) there: nothing of ours to narrow
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, st.st_mode & 07700) == 0)
      ++out.folders;
    else
      out.failed.push_back(root);
  }
  narrow_folder(fd, root, out, 0);
  return out;
}

int sync_folder(const std::filesystem::path& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  const int synced = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (synced != 0 && err != EINVAL && err != EROFS) return err;
  return 0;
}

std::expected<void, WriteFailure> write_file_atomically_steps(const std::filesystem::path& path, std::string_view data,
                                                              WriteFileOptions options) {
  return write_with_steps(path, [data](int fd) { return write_all(fd, data); }, std::move(options));
}

std::expected<void, int> write_file_atomically_with(const std::filesystem::path& path,
                                                    const std::function<int(int fd)>& fill, WriteFileOptions options) {
  auto r = write_with_steps(path, fill, std::move(options));
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options) {
  auto r = write_file_atomically_steps(path, data, std::move(options));
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::string write_temp_template(const std::filesystem::path& path) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return (dir / ("." + path.filename().string() + std::string(kWriteTempMarker) + "XXXXXX")).string();
}

bool is_write_temp_name(std::string_view name, std::string_view file_name) {
  constexpr std::size_t kUnique = 6;  // mkstemp's XXXXXX
  const std::size_t stem = 1 + file_name.size() + kWriteTempMarker.size();
  if (file_name.empty() || name.size() != stem + kUnique) return false;
  if (name[0] != '.' || name.substr(1, file_name.size()) != file_name ||
      name.substr(1 + file_name.size(), kWriteTempMarker.size()) != kWriteTempMarker)
    return false;
  for (char c : name.substr(stem))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::filesystem::path partial_download_path(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  p.replace_extension();
  p += std::string(kPartialDownloadSuffix);
  return p;
}

bool is_partial_download_name(std::string_view name) {
  return name.size() > kPartialDownloadSuffix.size() && name.ends_with(kPartialDownloadSuffix);
}

std::vector<std::filesystem::path> remove_write_leftovers(const std::filesystem::path& dir,
                                                          const std::function<bool(std::string_view name)>& is_leftover,
                                                          std::filesystem::file_time_type before) {
  std::vector<std::filesystem::path> removed;
  // Only a folder of the user's own, reached through no link another account made; everything
  // below is looked at and removed relative to the folder opened, so nothing outside it is
  // touched whatever changes meanwhile.
  if (foreign_link_on_the_way(dir)) return removed;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  struct stat folder{};
  if (::fstat(dir_fd, &folder) != 0 || folder.st_uid != ::geteuid()) {
    ::close(dir_fd);
    return removed;
  }
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return removed;
  }
  const auto before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::file_clock::to_sys(before).time_since_epoch())
                             .count();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_leftover(name)) continue;
    // Opened without following a link, and without blocking should the name have changed.
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    const bool candidate = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                           std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec < before_ns;
    // A file some process holds a lock on is still being written; the lock is held until the
    // name is gone, so that its holder cannot take it up again in between.
    if (candidate && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat named{};
      // The name must still be the file locked.
      if (::fstatat(::dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
        removed.push_back(dir / std::string(name));
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

std::string ReadFileFailure::text() const {
  switch (step) {
    case Step::NotRegular:
      return "not a regular file";
    case Step::TooLarge:
      return "larger than the limit";
    case Step::Open:
    case Step::Read:
      break;
  }
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::expected<std::string, ReadFileFailure> read_regular_file(const std::filesystem::path& path,
                                                              std::optional<std::uintmax_t> limit) {
  using Step = ReadFileFailure::Step;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFileFailure{Step::Open, errno});
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadFileFailure{Step::Open, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFileFailure{Step::NotRegular, 0});
  if (limit && static_cast<std::uintmax_t>(st.st_size) > *limit) return std::unexpected(ReadFileFailure{Step::TooLarge, 0});
  return read_open_file(fd, static_cast<std::uintmax_t>(st.st_size), limit);
}

std::expected<std::string, ReadFileFailure> read_open_file(int fd, std::uintmax_t expected,
                                                           std::optional<std::uintmax_t> limit) {
  using Step = ReadFileFailure::Step;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(limit ? std::min(expected, *limit) : expected));
  char buf[65536];
  while (!limit || bytes.size() <= *limit) {
    std::size_t want = sizeof buf;
    if (limit) want = std::min<std::size_t>(want, static_cast<std::size_t>(*limit + 1 - bytes.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFileFailure{Step::Read, errno});
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (limit && bytes.size() > *limit) return std::unexpected(ReadFileFailure{Step::TooLarge, 0});
  return bytes;
}

}  // namespace pelzan::core
