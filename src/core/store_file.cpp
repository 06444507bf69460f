#include "core/store_file.hpp"

#include "core/data_file.hpp"
#include "core/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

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

namespace {

// A file is the user's when its owner is the process's effective user.
bool users_own(const struct stat& st) { return st.st_uid == ::geteuid(); }

// `made_by_other`: the link at the path is another account's, whatever it leads to.
std::string foreign_cause(const fs::path& path, bool link, uid_t owner, bool made_by_other = false) {
  if (!link) return fmt::format("{} (owner uid {})", kForeignFileCause, owner);
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return fmt::format("{} ({}, owner uid {})", made_by_other ? kForeignLinkMadeCause : kForeignLinkCause,
                     ec ? std::string("?") : target.string(), owner);
}

// What the owner-checked reader found: the bytes (nothing: no file), or the cause when what is at
// the path belongs to another account, of which nothing was read.
struct StoreBytes {
  std::optional<std::string> bytes;
  std::optional<std::string> foreign;
  bool link = false;
};

std::expected<StoreBytes, std::string> read_own(const fs::path& path) {
  // The opener of the data folders looks at the type before anything is opened, so that a FIFO
  // or a device at the path is never opened, and looks again at what it opened.
  auto opened = open_data_file_for_reading(path);
  if (!opened) {
    const DataFileFailure& f = opened.error();
    // Nothing at the path: no file. A link that leads nowhere holds nothing of ours; still, it
    // is not ours to replace, so it answers its error.
    if (f.step == DataFileFailure::Step::Open && f.error == ENOENT && !f.link) return StoreBytes{};
    // Another account's file or link at the path goes aside; a link of theirs further on the way
    // (a folder of the path, a link the user's own link leads to) is not the path's to move.
    if (f.step == DataFileFailure::Step::OtherOwner && f.foreign_link.empty())
      return StoreBytes{std::nullopt,
                        foreign_cause(path, f.link || f.made_by_other, static_cast<uid_t>(f.owner), f.made_by_other),
                        f.link || f.made_by_other};
    return std::unexpected(f.text());
  }
  const auto too_large = [] { return std::unexpected(fmt::format("larger than {} bytes", kStoreFileLimit)); };
  if (opened->size() > kStoreFileLimit) return too_large();
  auto bytes = read_open_file(opened->fd(), opened->size(), kStoreFileLimit);
  if (!bytes) {
    if (bytes.error().step == ReadFileFailure::Step::TooLarge) return too_large();
    return std::unexpected(bytes.error().text());
  }
  return StoreBytes{std::move(*bytes), std::nullopt, false};
}

std::string foreign_set_aside_warning(std::string_view tag, const fs::path& path, const StoreBytes& found,
                                      const fs::path& kept) {
  return fmt::format("{} {} is {}, which is never read or written; moved {} aside as {} and went on with the defaults",
                     tag, path.string(), *found.foreign, found.link ? "the link" : "it", kept.string());
}

std::string foreign_not_moved(const StoreBytes& found, const std::string& why) {
  return *found.foreign + ", which could not be moved aside: " + why;
}

// The paths whose foreign file could not be moved aside, logged once per run by the plain reader.
std::mutex& refused_mutex() {
  static std::mutex m;
  return m;
}
std::set<fs::path>& refused_logged() {
  static std::set<fs::path> paths;
  return paths;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_store_file(const fs::path& path) {
  auto found = read_own(path);
  if (!found) return std::unexpected(found.error());
  if (!found->foreign) return std::move(found->bytes);
  const auto log = spdlog::default_logger();
  auto aside = set_aside_damaged_file(path, system_clock()->wall_now());
  if (!aside) {
    std::string error = foreign_not_moved(*found, aside.error());
    bool first = false;
    {
      std::lock_guard g(refused_mutex());
      first = refused_logged().insert(path).second;
    }
    if (first && log)
      log->error("[Store] {} is {}; it is left as it is, and neither read nor written", path.string(), error);
    return std::unexpected(std::move(error));
  }
  if (log) log->warn("{}", foreign_set_aside_warning("[Store]", path, *found, *aside));
  return std::optional<std::string>{};
}

std::expected<std::optional<std::string>, std::string> read_store_file_read_only(const fs::path& path) {
  auto found = read_own(path);
  if (!found) return std::unexpected(found.error());
  if (found->foreign) return std::unexpected(std::move(*found->foreign));
  return std::move(found->bytes);
}

std::optional<std::string> foreign_file_cause(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const bool link = S_ISLNK(st.st_mode);
  // A link another account made is never followed, whatever it leads to (or would create).
  if (link && !users_own(st)) return foreign_cause(path, true, st.st_uid, true);
  // Nor one that the user's own link leads to.
  if (auto further = link ? foreign_link_on_the_way(path) : std::nullopt)
    return foreign_cause(path, true, further->owner, true);
  if (link && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || users_own(st)) return std::nullopt;
  return foreign_cause(path, link, st.st_uid);
}

std::optional<ForeignFile> foreign_database_file(const fs::path& db) {
  if (auto cause = foreign_file_cause(db)) return ForeignFile{db, std::move(*cause)};
  for (std::string_view suffix : kDatabaseCompanions) {
    fs::path path = db;
    path += std::string(suffix);
    if (auto cause = foreign_file_cause(path)) return ForeignFile{std::move(path), std::move(*cause)};
  }
  return std::nullopt;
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

bool is_damaged_name(std::string_view name) {
  constexpr std::string_view kMarker = ".damaged-";
  const auto at = name.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + kMarker.size());
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // YYYYMMDD-HHMMSS, then maybe -N.
  if (rest.size() < 15 || !digits(rest.substr(0, 8)) || rest[8] != '-' || !digits(rest.substr(9, 6))) return false;
  rest.remove_prefix(15);
  return rest.empty() || (rest[0] == '-' && digits(rest.substr(1)));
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

namespace {

// Logs `line` once per run for `path` (an error that each later use would repeat).
void log_once(const fs::path& path, const std::string& line) {
  {
    std::lock_guard g(refused_mutex());
    if (!refused_logged().insert(path).second) return;
  }
  if (const auto log = spdlog::default_logger()) log->error("{}", line);
}

// The hook told of a folder that cannot be used.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
UnusableFolderHook& unusable_folder_hook() {
  static UnusableFolderHook hook;
  return hook;
}

// Why the user's own folder `dir` cannot be opened by this program (no read or search
// permission: mode 000); nothing when it can, or when the system cannot tell.
std::optional<std::string> closed_folder_cause(const fs::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM))
    return std::nullopt;
  struct stat st{};
  const unsigned mode = ::stat(dir.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  return fmt::format("a folder of the user's own that this program may not open (mode {:04o}); it is left as it is "
                     "until its permissions let the user read and enter it",
                     mode);
}

// Why what `lst` (by lstat) tells of `dir` is no folder of the user's to use; nothing when it is.
std::optional<std::string> odd_folder_cause(const fs::path& dir, const struct stat& lst) {
  if (S_ISDIR(lst.st_mode)) {
    if (users_own(lst)) return std::nullopt;
    return fmt::format("a folder of another account (owner uid {})", lst.st_uid);
  }
  if (S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    const fs::path target_path = fs::read_symlink(dir, ec);
    const std::string target = ec ? std::string("?") : target_path.string();
    if (!users_own(lst)) return fmt::format("{} ({}, owner uid {})", kLinkMadeByOther, target, lst.st_uid);
    if (auto further = foreign_link_on_the_way(dir))
      return fmt::format("a link that leads on through {} ({}, owner uid {})", kLinkMadeByOther,
                         further->link.string(), further->owner);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return fmt::format("a link that leads nowhere ({})", target);
    if (!S_ISDIR(st.st_mode)) return fmt::format("a link to something that is no folder ({})", target);
    if (!users_own(st)) return fmt::format("a link to a folder of another account ({}, owner uid {})", target, st.st_uid);
    return std::nullopt;
  }
  const std::string owner = users_own(lst) ? std::string() : fmt::format(" of another account (owner uid {})", lst.st_uid);
  if (S_ISREG(lst.st_mode)) return "a file" + owner + ", not a folder";
  if (S_ISFIFO(lst.st_mode)) return "a FIFO" + owner + ", not a folder";
  if (S_ISSOCK(lst.st_mode)) return "a socket" + owner + ", not a folder";
  return "a device" + owner + ", not a folder";
}

// The first folder on the way to `dir` (not `dir` itself) that is a link leading nowhere, with
// where it leads; nothing when there is none.
std::optional<std::pair<fs::path, std::string>> dead_link_on_the_way(const fs::path& dir) {
  fs::path at;
  const fs::path parent = dir.parent_path();
  for (const auto& part : parent) {
    at /= part;
    struct stat lst{}, st{};
    if (::lstat(at.c_str(), &lst) != 0) return std::nullopt;
    if (!S_ISLNK(lst.st_mode)) continue;
    if (::stat(at.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    return std::pair{at, ec ? std::string("?") : target.string()};
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, KeptFolderFailure> keep_private_folder(const fs::path& dir, KeptFolderRole role) {
  if (dir.empty()) return {};
  // `blocker`: what stands in the way, the folder itself or a link further up.
  const auto refuse = [&dir](std::string text, const fs::path& blocker) -> std::expected<void, KeptFolderFailure> {
    tell_refused_folder(dir, blocker, text, kDataFolderRefused);
    return std::unexpected(KeptFolderFailure{0, true, std::move(text)});
  };
  const auto system_failure = [](int err) -> std::expected<void, KeptFolderFailure> {
    return std::unexpected(KeptFolderFailure{err, false, os_error(err)});
  };
  // A name that changes between the look and the making is looked at again; a few rounds settle
  // any honest race.
  for (int round = 0; round < 4; ++round) {
    // A link another account made further up the way is no folder of this path's to move.
    if (dir.has_parent_path() && dir.parent_path() != dir)
      if (auto up = foreign_link_on_the_way(dir.parent_path()))
        return refuse(fmt::format("{} is reached through {} ({}, owner uid {})", dir.string(), kLinkMadeByOther,
                                  up->link.string(), up->owner),
                      up->link);
    struct stat lst{};
    if (::lstat(dir.c_str(), &lst) != 0) {
      if (errno != ENOENT) return system_failure(errno);
      const int err = make_private_folders(dir);
      if (err == 0) {
        // What was made is looked at like anything found there.
        if (::lstat(dir.c_str(), &lst) == 0 && !odd_folder_cause(dir, lst)) return {};
        continue;
      }
      if (err == ENOTDIR || err == EEXIST) {
        // The user's own link to nowhere further up (a drive not mounted yet) is not this
        // folder's to move: nothing is made until it leads somewhere.
        if (auto dead = dead_link_on_the_way(dir))
          return refuse(fmt::format("{} is reached through {}, a link that leads nowhere ({}); nothing is made "
                                    "there until it leads to a folder",
                                    dir.string(), dead->first.string(), dead->second),
                        dead->first);
        continue;  // something took the name meanwhile
      }
      return system_failure(err);
    }
    const auto cause = odd_folder_cause(dir, lst);
    if (!cause) {
      if (auto closed = closed_folder_cause(dir)) return refuse(fmt::format("{} is {}", dir.string(), *closed), dir);
      return {};
    }
    if (role == KeptFolderRole::DataFolder && S_ISLNK(lst.st_mode) && users_own(lst)) {
      struct stat st{};
      if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return refuse(fmt::format("{} is {}; it is left as it is, so that the folder it names is used again once "
                                  "it is there",
                                  dir.string(), *cause),
                      dir);
    }
    auto aside = set_aside_damaged_file(dir, system_clock()->wall_now());
    if (!aside) {
      // Moved or mended meanwhile (another thread or process of the user's): looked at again.
      struct stat now{};
      if (::lstat(dir.c_str(), &now) != 0 || now.st_ino != lst.st_ino || now.st_dev != lst.st_dev) continue;
      return refuse(fmt::format("{} is {}, which could not be moved aside: {}", dir.string(), *cause, aside.error()),
                    dir);
    }
    if (const auto log = spdlog::default_logger())
      log->warn("[Store] {} is {}, which is never used as a folder of the data; moved {} aside as {} and made a new "
                "private folder in its place",
                dir.string(), *cause, S_ISLNK(lst.st_mode) ? "the link" : "it", aside->string());
  }
  return system_failure(EAGAIN);
}

void tell_refused_folder(const fs::path& dir, const fs::path& blocker, const std::string& text,
                         std::string_view in_this_run) {
  {
    std::lock_guard g(refused_mutex());
    if (!refused_logged().insert(dir).second) return;
  }
  UnusableFolderHook hook;
  {
    std::lock_guard g(hook_mutex());
    hook = unusable_folder_hook();
  }
  std::string what;
  if (hook) {
    try {
      what = hook(dir, blocker, text);
    } catch (...) {
      // Telling the user is not the folder's concern: the log line still names it.
    }
  }
  if (const auto log = spdlog::default_logger())
    log->error("[Store] {}; {}{}{}", text, in_this_run, what.empty() ? "" : ": ", what);
}

void set_unusable_folder_hook(UnusableFolderHook hook) {
  std::lock_guard g(hook_mutex());
  unusable_folder_hook() = std::move(hook);
}

std::optional<SetAsideFile> set_aside_if_foreign(const fs::path& path, std::string_view tag, bool no_links) {
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) != 0) return std::nullopt;
  const bool link = S_ISLNK(lst.st_mode);
  std::optional<std::string> cause = foreign_file_cause(path);
  if (!cause && !S_ISREG(lst.st_mode) && !link && !users_own(lst)) {
    const char* what = S_ISDIR(lst.st_mode)    ? "a folder"
                       : S_ISFIFO(lst.st_mode) ? "a FIFO"
                       : S_ISSOCK(lst.st_mode) ? "a socket"
                                               : "a device";
    cause = fmt::format("{} of another account (owner uid {})", what, lst.st_uid);
  }
  if (!cause && no_links && link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    cause = fmt::format("a link ({}) at a name only the program makes", ec ? std::string("?") : target.string());
  }
  if (!cause) return std::nullopt;
  SetAsideFile out{*cause, false, {}};
  auto aside = set_aside_damaged_file(path, system_clock()->wall_now());
  if (!aside) {
    out.cause += ", which could not be moved aside: " + aside.error();
    log_once(path, fmt::format("{} {} is {}; it is left as it is, and neither read nor written", tag, path.string(),
                               out.cause));
    return out;
  }
  out.moved = true;
  out.kept = std::move(*aside);
  if (const auto log = spdlog::default_logger())
    log->warn("{} {} is {}, which is never read or written; moved {} aside as {}", tag, path.string(), *cause,
              link ? "the link" : "it", out.kept.string());
  return out;
}

StoreFile::StoreFile(std::string tag, LoggerSource logger, Unreadable unreadable)
    : tag_(std::move(tag)), logger_(std::move(logger)), unreadable_policy_(unreadable), clock_(system_clock()) {}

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

  auto unreadable = [&](std::string error) {
    if (log)
      log->error("{} {} could not be read: {}; it is left as it is and nothing is written there in this run", tag_,
                 path.string(), error);
    remember(std::move(error));
    return out;
  };
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard g(mutex_);
    clock = clock_;
  }

  auto found = read_own(path);
  // (Never through a link another account made on the way to the path: nothing is moved there.)
  if (!found && unreadable_policy_ == Unreadable::SetAside && !foreign_link_on_the_way(path)) {
    auto aside = set_aside_damaged_file(path, clock->wall_now());
    if (!aside) {
      if (log)
        log->error(
            "{} {} could not be read ({}) and could not be moved aside: {}; it is left as it is and nothing is "
            "written there in this run",
            tag_, path.string(), found.error(), aside.error());
      remember(found.error() + ", and could not be moved aside: " + aside.error());
      return out;
    }
    if (log)
      log->warn("{} {} could not be read ({}); kept it as {} and went on with the defaults", tag_, path.string(),
                found.error(), aside->string());
    out.state = StoreFileLoad::State::SetAside;
    out.error = found.error();
    out.set_aside_path = std::move(*aside);
    return out;
  }
  if (!found) return unreadable(found.error());
  if (found->foreign) {
    // Another account's file, or a link to one: nothing of it is read, and the link itself goes.
    auto aside = set_aside_damaged_file(path, clock->wall_now());
    if (!aside) return unreadable(foreign_not_moved(*found, aside.error()));
    if (log) log->warn("{}", foreign_set_aside_warning(tag_, path, *found, *aside));
    out.state = StoreFileLoad::State::SetAside;
    out.error = *found->foreign;
    out.set_aside_path = std::move(*aside);
    return out;
  }
  if (!found->bytes) return out;  // Missing
  auto read = reader(*found->bytes);
  if (read) {
    out.state = StoreFileLoad::State::Read;
    return out;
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
