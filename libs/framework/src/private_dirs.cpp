#include "private_dirs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"

namespace pelzan::framework::detail {

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::expected<std::filesystem::path, std::string> usable_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  const std::filesystem::path dir(runtime);
  if (!dir.is_absolute()) return std::unexpected(fmt::format("XDG_RUNTIME_DIR {} is not an absolute path", runtime));
  struct stat st {};
  if (::stat(runtime, &st) != 0)
    return std::unexpected(fmt::format("XDG_RUNTIME_DIR {} cannot be read: {}", runtime, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("XDG_RUNTIME_DIR {} is not a folder", runtime));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("XDG_RUNTIME_DIR {} belongs to another user (uid {})", runtime, st.st_uid));
  if ((st.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("XDG_RUNTIME_DIR {} is open to other users (mode {:04o})", runtime, st.st_mode & 07777));
  return dir;
}

std::expected<std::filesystem::path, std::string> ensure_private_folder(const std::filesystem::path& dir) {
  if (const int err = core::make_private_folders(dir); err != 0)
    return std::unexpected(fmt::format("the folder {} cannot be made: {}", dir.string(), errno_text(err)));
  // Checked and narrowed through one descriptor, so what is checked is what is narrowed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    return std::unexpected(fmt::format("the folder {} cannot be opened: {}", dir.string(), errno_text(err)));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) refused = fmt::format("the folder {} cannot be read: {}", dir.string(), errno_text(errno));
  else if (st.st_uid != ::geteuid())
    refused = fmt::format("the folder {} belongs to another user (uid {})", dir.string(), st.st_uid);
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, core::kPrivateFolderMode) != 0)
    refused = fmt::format("the folder {} is open to other users and cannot be narrowed: {}", dir.string(),
                          errno_text(errno));
  ::close(fd);
  if (!refused.empty()) return std::unexpected(refused);
  return dir;
}

bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == core::kPrivateFolderMode;
}

std::expected<std::filesystem::path, std::string> make_unique_private_folder(const std::filesystem::path& base,
                                                                             std::string_view prefix) {
  std::string name = (base / fmt::format("{}XXXXXX", prefix)).string();
  if (!::mkdtemp(name.data()))
    return std::unexpected(fmt::format("no folder can be made in {}: {}", base.string(), errno_text(errno)));
  (void)::chmod(name.c_str(), core::kPrivateFolderMode);  // an odd umask may have taken the owner's bits
  return std::filesystem::path(name);
}

}  // namespace pelzan::framework::detail
