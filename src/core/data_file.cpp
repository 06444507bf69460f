#include "core/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"

namespace pelzan::core {

namespace {

using Step = DataFileFailure::Step;

std::unexpected<DataFileFailure> failure(Step step, int error = 0) { return std::unexpected(DataFileFailure{step, error}); }

// What is at the path, a link followed. Answers 0 or the errno; `link` tells whether the path
// itself is a link (so that a link leading nowhere is not taken for a free name).
int look(const std::filesystem::path& path, struct stat& st, bool& link) {
  link = false;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return 0;
  link = true;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return 0;
}

std::expected<void, DataFileFailure> check(const struct stat& st, bool link) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(DataFileFailure{Step::Open, EISDIR, link});
  if (!S_ISREG(st.st_mode)) return std::unexpected(DataFileFailure{Step::NotRegular, 0, link});
  if (st.st_uid != ::geteuid()) return std::unexpected(DataFileFailure{Step::OtherOwner, 0, link, st.st_uid});
  return {};
}

// Looks again at what was opened, makes its descriptor blocking and, when asked, empties it.
std::expected<DataFile, DataFileFailure> finish(int fd, bool truncate, bool created, bool link) {
  DataFile file(fd, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failure(Step::Open, errno);
  if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(Step::Open, errno);
  if (created && ::fchmod(fd, kPrivateFileMode) != 0) return failure(Step::Open, errno);
  std::uintmax_t size = static_cast<std::uintmax_t>(st.st_size);
  if (truncate && size > 0) {
    if (::ftruncate(fd, 0) != 0) return failure(Step::Open, errno);
    size = 0;
  }
  return DataFile(file.release(), size);
}

// An open refused by what is at the path rather than by the file system: a FIFO without a
// reader or a socket that took the place of the file after it was looked at.
DataFileFailure open_failure(int err) {
  if (err == ENXIO) return DataFileFailure{Step::NotRegular, 0};
  return DataFileFailure{Step::Open, err};
}

constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::string DataFileFailure::text() const {
  switch (step) {
    case Step::NotRegular:
      return "not a regular file";
    case Step::OtherOwner:
      return "owned by another account";
    case Step::Open:
      break;
  }
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

DataFile::DataFile(DataFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

int DataFile::release() { return std::exchange(fd_, -1); }

std::expected<DataFile, DataFileFailure> open_data_file(const std::filesystem::path& path, DataFileWrite how) {
  const int write_flags = O_WRONLY | (how == DataFileWrite::Append ? O_APPEND : 0) | kOpenFlags;
  // A file that comes or goes between the look and the open is looked at again; a few rounds
  // settle any honest race.
  for (int round = 0; round < 4; ++round) {
    struct stat st{};
    bool link = false;
    const int err = look(path, st, link);
    if (err == ENOENT && !link) {
      // Created new: a link or a file that appears at the name meanwhile is never followed.
      const int fd = ::open(path.c_str(), write_flags | O_CREAT | O_EXCL, kPrivateFileMode);
      if (fd >= 0) return finish(fd, false, true, false);
      if (errno == EEXIST) continue;
      return std::unexpected(open_failure(errno));
    }
    if (err != 0) return std::unexpected(DataFileFailure{Step::Open, err, link});
    if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
    const int fd = ::open(path.c_str(), write_flags);
    if (fd >= 0) return finish(fd, how == DataFileWrite::Truncate, false, link);
    if (errno == ENOENT && !link) continue;
    return std::unexpected(open_failure(errno));
  }
  return failure(Step::Open, EAGAIN);
}

std::expected<DataFile, DataFileFailure> open_data_file_for_reading(const std::filesystem::path& path) {
  struct stat st{};
  bool link = false;
  if (const int err = look(path, st, link); err != 0) return std::unexpected(DataFileFailure{Step::Open, err, link});
  if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
  const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return std::unexpected(open_failure(errno));
  return finish(fd, false, false, link);
}

}  // namespace pelzan::core
