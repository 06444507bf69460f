#include "core/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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

// A link another account made on the way to the path is never followed.
std::expected<void, DataFileFailure> check_way(const std::filesystem::path& path, bool link) {
  auto found = foreign_link_on_the_way(path);
  if (!found) return {};
  DataFileFailure out{Step::OtherOwner, 0, link, found->owner};
  out.made_by_other = true;
  if (!found->at_path) out.foreign_link = found->link;
  return std::unexpected(std::move(out));
}

// The answer of finish when what the path leads to is no longer what was opened: looked at
// again by the caller.
constexpr int kChangedMeanwhile = ESTALE;

bool changed_meanwhile(const std::expected<DataFile, DataFileFailure>& r) {
  return !r && r.error().step == Step::Open && r.error().error == kChangedMeanwhile && !r.error().made_by_other;
}

// Looks again at what was opened and at the way to it (the path must still lead, through links
// of the user's own only, to the very file opened), makes its descriptor blocking and, when
// asked, empties it.
std::expected<DataFile, DataFileFailure> finish(int fd, const std::filesystem::path& path, bool truncate,
                                                bool created, bool link, bool follow_umask) {
  DataFile file(fd, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failure(Step::Open, errno);
  if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
  if (auto way = check_way(path, link); !way) return std::unexpected(way.error());
  struct stat now{};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return failure(Step::Open, kChangedMeanwhile);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(Step::Open, errno);
  if (created && !follow_umask && ::fchmod(fd, kPrivateFileMode) != 0) return failure(Step::Open, errno);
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
      if (!made_by_other) return "owned by another account";
      if (foreign_link.empty()) return std::string(kLinkMadeByOther);
      return fmt::format("{} on the way: {}", kLinkMadeByOther, foreign_link.string());
    case Step::Open:
      break;
  }
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::optional<ForeignLink> foreign_link_on_the_way(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  const uid_t me = ::geteuid();
  // The names still to walk, the next one last; `given_last`: the last name of `path` itself.
  struct Name {
    std::string name;
    bool given_last = false;
  };
  std::vector<Name> todo;
  const auto push = [&todo](const std::filesystem::path& p, bool given) {
    std::vector<std::string> names;
    for (const auto& part : p.relative_path())
      if (!part.empty()) names.push_back(part.string());
    for (std::size_t i = names.size(); i-- > 0;) todo.push_back({names[i], given && i + 1 == names.size()});
  };
  push(path, true);
  std::filesystem::path at = path.is_absolute() ? std::filesystem::path("/") : std::filesystem::path(".");
  int links = 0;
  while (!todo.empty()) {
    const Name next = std::move(todo.back());
    todo.pop_back();
    if (next.name == ".") continue;
    std::filesystem::path here = at / next.name;
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0) return std::nullopt;  // the open tells what is missing
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(here);
      continue;
    }
    // A link that leads to the file itself is the user's; one that leads to a folder on the way
    // the user's or the system's.
    const bool to_the_file = todo.empty();
    if (st.st_uid != me && (to_the_file || st.st_uid != 0)) return ForeignLink{here, st.st_uid, next.given_last};
    if (++links > 40) return std::nullopt;  // ELOOP: the open refuses it
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(here, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) at = "/";
    push(target, false);
  }
  return std::nullopt;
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

std::expected<int, int> open_own_folder(const std::filesystem::path& dir) {
  if (foreign_link_on_the_way(dir)) return std::unexpected(EPERM);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DataFile held(fd, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  // Looked at again: the way to it may have changed meanwhile.
  struct stat now{};
  if (foreign_link_on_the_way(dir) || ::stat(dir.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return std::unexpected(EPERM);
  return held.release();
}

namespace {

// open_data_file, with a new file's mode the user's umask's (an export) when `follow_umask`.
std::expected<DataFile, DataFileFailure> open_for_writing(const std::filesystem::path& path, DataFileWrite how,
                                                          bool follow_umask) {
  const unsigned new_mode = follow_umask ? kExportFileMode : kPrivateFileMode;
  const int write_flags = O_WRONLY | (how == DataFileWrite::Append ? O_APPEND : 0) | kOpenFlags;
  // A file that comes or goes between the look and the open is looked at again; a few rounds
  // settle any honest race.
  for (int round = 0; round < 4; ++round) {
    struct stat st{};
    bool link = false;
    const int err = look(path, st, link);
    if (auto way = check_way(path, link); !way) return std::unexpected(way.error());
    if (err == ENOENT && !link) {
      // Created new: a link or a file that appears at the name meanwhile is never followed.
      const int fd = ::open(path.c_str(), write_flags | O_CREAT | O_EXCL, new_mode);
      if (fd >= 0) {
        auto made = finish(fd, path, false, true, false, follow_umask);
        if (changed_meanwhile(made)) continue;
        return made;
      }
      if (errno == EEXIST) continue;
      return std::unexpected(open_failure(errno));
    }
    if (err != 0) return std::unexpected(DataFileFailure{Step::Open, err, link});
    if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
    // What was no link is opened without following one that took its place.
    const int fd = ::open(path.c_str(), write_flags | (link ? 0 : O_NOFOLLOW));
    if (fd >= 0) {
      auto opened = finish(fd, path, how == DataFileWrite::Truncate, false, link, follow_umask);
      if (changed_meanwhile(opened)) continue;
      return opened;
    }
    if ((errno == ENOENT || errno == ELOOP) && !link) continue;
    return std::unexpected(open_failure(errno));
  }
  return failure(Step::Open, EAGAIN);
}

}  // namespace

std::expected<DataFile, DataFileFailure> open_data_file(const std::filesystem::path& path, DataFileWrite how) {
  return open_for_writing(path, how, false);
}

std::expected<DataFile, DataFileFailure> open_export_file(const std::filesystem::path& path) {
  return open_for_writing(path, DataFileWrite::Truncate, true);
}

std::expected<DataFile, DataFileFailure> open_data_file_for_reading(const std::filesystem::path& path) {
  for (int round = 0; round < 4; ++round) {
    struct stat st{};
    bool link = false;
    const int err = look(path, st, link);
    if (auto way = check_way(path, link); !way) return std::unexpected(way.error());
    if (err != 0) return std::unexpected(DataFileFailure{Step::Open, err, link});
    if (auto ok = check(st, link); !ok) return std::unexpected(ok.error());
    const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (errno == ELOOP && !link) continue;
      return std::unexpected(open_failure(errno));
    }
    auto opened = finish(fd, path, false, false, link, false);
    if (changed_meanwhile(opened)) continue;
    return opened;
  }
  return failure(Step::Open, EAGAIN);
}

}  // namespace pelzan::core
