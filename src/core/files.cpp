#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options) {
  return write_file_atomically_with(path, [data](int fd) { return write_all(fd, data); }, std::move(options));
}

std::expected<void, int> write_file_atomically_with(const std::filesystem::path& path,
                                                    const std::function<int(int fd)>& fill,
                                                    WriteFileOptions options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  if (options.temp_path) tmpl = options.temp_path->string();
  const int flags = options.exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                      : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = options.temp_path ? ::open(tmpl.c_str(), flags, 0600) : ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  };
  mode_t mode = 0644;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (const int e = fill(fd); e != 0) return fail(e);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace pelzan::core
