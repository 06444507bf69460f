#include "core/store_file.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pelzan::core {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

std::expected<std::optional<std::string>, std::string> read_store_file(const fs::path& path) {
  // The type is looked at before anything is opened, so that a FIFO or a device at the path is
  // never opened; the reader below looks again at what it opened.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    // A link that leads nowhere holds nothing of ours; still, it is not ours to replace.
    return std::unexpected(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto bytes = read_regular_file(path, kStoreFileLimit);
  if (!bytes) {
    if (bytes.error().step == ReadFileFailure::Step::TooLarge)
      return std::unexpected(fmt::format("larger than {} bytes", kStoreFileLimit));
    return std::unexpected(bytes.error().text());
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::string> read_store_file_or_nothing(const fs::path& path) {
  auto bytes = read_store_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

fs::path damaged_file_name(const fs::path& path, WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  fs::path out = path;
  out += std::string(".damaged-") + stamp;
  return out;
}

std::expected<fs::path, std::string> set_aside_damaged_file(const fs::path& path, WallTime when) {
  const fs::path first = damaged_file_name(path, when);
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = first;
    if (n > 1) target += "-" + std::to_string(n);
    const int err = rename_no_replace(path, target);
    if (err == 0) return target;
    if (err != EEXIST) return std::unexpected(os_error(err));
  }
  return std::unexpected(os_error(EEXIST));
}

StoreFile::StoreFile(std::string tag, LoggerSource logger)
    : tag_(std::move(tag)), logger_(std::move(logger)), clock_(system_clock()) {}

StoreFileLoad StoreFile::load(const fs::path& path, const Reader& reader) {
  StoreFileLoad out;
  {
    std::lock_guard g(mutex_);
    if (auto it = unreadable_.find(path); it != unreadable_.end()) {
      out.state = StoreFileLoad::State::Unreadable;
      out.error = it->second;
      return out;
    }
  }
  auto log = logger_ ? logger_() : nullptr;
  auto remember = [&](std::string error) {
    std::lock_guard g(mutex_);
    unreadable_[path] = error;
    out.state = StoreFileLoad::State::Unreadable;
    out.error = std::move(error);
  };

  auto bytes = read_store_file(path);
  if (!bytes) {
    if (log)
      log->error("{} {} could not be read: {}; it is left as it is and nothing is written there in this run", tag_,
                 path.string(), bytes.error());
    remember(bytes.error());
    return out;
  }
  if (!*bytes) return out;  // Missing
  auto read = reader(**bytes);
  if (read) {
    out.state = StoreFileLoad::State::Read;
    return out;
  }
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard g(mutex_);
    clock = clock_;
  }
  auto aside = set_aside_damaged_file(path, clock->wall_now());
  if (!aside) {
    if (log)
      log->error(
          "{} {} is damaged ({}) and could not be moved aside: {}; it is left as it is and nothing is written there "
          "in this run",
          tag_, path.string(), read.error(), aside.error());
    remember(read.error());
    return out;
  }
  if (log)
    log->warn("{} {} is damaged ({}); kept it as {} and went on with the defaults", tag_, path.string(), read.error(),
              aside->string());
  out.state = StoreFileLoad::State::SetAside;
  out.error = read.error();
  out.set_aside_path = std::move(*aside);
  return out;
}

std::expected<void, std::string> StoreFile::check_writable(const fs::path& path) const {
  std::lock_guard g(mutex_);
  auto it = unreadable_.find(path);
  if (it == unreadable_.end()) return {};
  return std::unexpected(
      fmt::format("{} could not be read ({}) and is left as it is until the program starts again", path.string(),
                  it->second));
}

void StoreFile::set_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard g(mutex_);
  clock_ = clock ? std::move(clock) : system_clock();
}

void StoreFile::reset() {
  std::lock_guard g(mutex_);
  unreadable_.clear();
  clock_ = system_clock();
}

}  // namespace pelzan::core
