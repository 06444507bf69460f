#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pelzan::core {

std::expected<void, WriteFailure> write_file_atomically_steps(const std::filesystem::path& path, std::string_view data,
                                                              WriteFileOptions options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  if (options.temp_path) tmpl = options.temp_path->string();
  const int fd = options.temp_path ? ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                                   : ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(WriteFailure{WriteStep::CreateTemp, errno});
  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteFailure> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(WriteFailure{step, err});
  };
  mode_t mode = 0644;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) return fail(WriteStep::CreateTemp, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::Write, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(WriteStep::Sync, errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
  ::close(fd);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(WriteFailure{WriteStep::SyncFolder, errno});
  const int synced = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (synced != 0 && err != EINVAL && err != EROFS) return std::unexpected(WriteFailure{WriteStep::SyncFolder, err});
  return {};
}

std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options) {
  auto r = write_file_atomically_steps(path, data, std::move(options));
  if (!r) return std::unexpected(r.error().code);
  return {};
}

}  // namespace pelzan::core
