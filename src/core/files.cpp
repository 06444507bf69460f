#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace pelzan::core {

std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  if (options.temp_path) tmpl = options.temp_path->string();
  const int temp_flags = options.exclusive_temp ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                                : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = options.temp_path ? ::open(tmpl.c_str(), temp_flags, 0600) : ::mkstemp(tmpl.data());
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
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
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
  // The rename itself reaches the disk only with the folder's entry: without this a power loss
  // may leave the old name pointing at nothing, or at an empty file.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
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
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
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
