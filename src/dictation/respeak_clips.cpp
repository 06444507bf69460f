#include "dictation/respeak_clips.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "text/text.hpp"

namespace pelzan::dictation {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_counter{0};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A directory that is ours, not a link, and closed to everybody else.
std::expected<void, std::string> check_private_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<fs::path, std::string> make_clip_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    fs::path dir = fs::path(runtime) / "pelzan";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
    return dir;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "pelzan-clips-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return std::unexpected(os_error(errno));
  return fs::path(templ);
}

}  // namespace

std::expected<fs::path, std::string> respeak_clip_dir() {
  static std::mutex m;
  static std::optional<fs::path> dir;
  std::lock_guard g(m);
  if (dir) {
    if (auto ok = check_private_dir(*dir); ok) return *dir;
    dir.reset();
  }
  auto made = make_clip_dir();
  if (!made) return std::unexpected(made.error());
  dir = *made;
  return *dir;
}

std::uint64_t peek_respeak_clip_counter() { return g_counter.load(); }

std::expected<std::string, std::string> save_respeak_clip(const std::vector<std::uint8_t>& data) {
  return save_respeak_clip(data, *core::system_clock());
}

std::expected<std::string, std::string> save_respeak_clip(const std::vector<std::uint8_t>& data, const core::Clock& clock) {
  auto dir = respeak_clip_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::int64_t ms = std::max<std::int64_t>(0, clock.unix_millis());
  const std::uint64_t n = g_counter.fetch_add(1);
  const fs::path path = *dir / fmt::format("{}{}-{}-{}.wav", kRespeakClipPrefix, ::getpid(), ms, n);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  std::string out;
  const std::string raw = path.string();
  std::size_t i = 0;
  while (i < raw.size()) text::append_char(out, text::next_char(raw, i));
  return out;
}

std::expected<void, std::string> discard_respeak_clip(const std::string& path_text) {
  const fs::path path(path_text);
  const std::string name = path.filename().string();
  const bool named = text::is_valid_utf8(name) && name.starts_with(kRespeakClipPrefix) && name.ends_with(".wav") &&
                     name.find("..") == std::string::npos;
  if (!named || !path.has_parent_path()) return std::unexpected(std::string(kNotARespeakClip));
  auto dir = respeak_clip_dir();
  if (!dir || path.parent_path() != *dir) return std::unexpected(std::string(kNotARespeakClip));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace pelzan::dictation
