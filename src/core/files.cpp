#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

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

std::expected<void, WriteFailure> write_with_steps(const std::filesystem::path& path,
                                                   const std::function<int(int fd)>& fill, WriteFileOptions options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A folder reached through a link another account made is no folder of the user's: nothing is
  // written there, where the other account could read or change it.
  if (foreign_link_on_the_way(dir)) return std::unexpected(WriteFailure{WriteStep::CreateTemp, EPERM});
  std::string tmpl;
  // Two writers never share a temporary file: a given name is created new, and the default one
  // is made unique by mkstemp.
  const auto create_temp = [&] {
    tmpl = options.temp_path ? options.temp_path->string() : write_temp_template(path);
    const int temp_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    return options.temp_path ? ::open(tmpl.c_str(), temp_flags, 0600) : ::mkostemp(tmpl.data(), O_CLOEXEC);
  };
  int fd = create_temp();
  if (fd < 0 && errno == ENOENT && options.make_folder) {
    // No folder: the cause told is the one that kept it from being made.
    if (const int err = make_private_folders(dir); err != 0)
      return std::unexpected(WriteFailure{WriteStep::CreateTemp, err});
    fd = create_temp();
  }
  if (fd < 0) return std::unexpected(WriteFailure{WriteStep::CreateTemp, errno});
  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteFailure> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(WriteFailure{step, err});
  };
  mode_t mode = kPrivateFileMode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else if (options.follow_umask) {
    struct stat st{};
    mode = ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() ? (st.st_mode & 07777)
                                                                       : (kExportFileMode & ~current_umask());
  }
  if (::fchmod(fd, mode) != 0) return fail(WriteStep::CreateTemp, errno);
  if (const int e = fill(fd); e != 0) return fail(WriteStep::Write, e);
  if (::fsync(fd) != 0) return fail(WriteStep::Sync, errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
  ::close(fd);
  if (const int err = sync_folder(dir); err != 0) return std::unexpected(WriteFailure{WriteStep::SyncFolder, err});
  return {};
}

}  // namespace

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
  if (foreign_link_on_the_way(dir)) return EPERM;
  if (const int err = make_private_folders(dir); err != 0) return err;
  auto own = open_own_folder(dir);
  if (!own) return own.error();
  ::close(*own);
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
