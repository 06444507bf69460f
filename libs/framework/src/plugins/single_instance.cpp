#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "../log.hpp"
#include "../private_dirs.hpp"
#include "../utf8.hpp"
#include "core/data_file.hpp"
#include "core/store_file.hpp"
#include "core/json/nesting.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace pelzan::framework {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kAckTimeoutMs = 5000;
constexpr int kReadTimeoutMs = 2000;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until fd is readable (or writable); false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events);
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size, int timeout_ms) {
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, timeout_ms)) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The hand-over message: {"args":[…],"cwd":"…"} as UTF-8 JSON. Arguments and folder names are
// bytes, and Linux allows bytes that are not UTF-8 in both; such bytes become U+FFFD in "args"
// and "cwd" (what an older receiver reads), and the exact bytes go along in hex as
// {"bytes":{"args":[…],"cwd":"…"}}, which this receiver prefers. Hex rather than a replacing
// encoding alone: a folder name with U+FFFD in it names no folder, and a link's bytes are
// its content.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json message{{"args", args}, {"cwd", cwd}};
  bool exact = detail::valid_utf8(cwd);
  for (const auto& a : args) exact = exact && detail::valid_utf8(a);
  if (!exact) {
    nlohmann::json hex_args = nlohmann::json::array();
    for (const auto& a : args) hex_args.push_back(to_hex(a));
    message["bytes"] = {{"args", std::move(hex_args)}, {"cwd", to_hex(cwd)}};
  }
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct HandOverMessage {
  std::vector<std::string> args;
  std::string cwd;
};

std::expected<HandOverMessage, std::string> read_hand_over_message(const std::string& body) {
  HandOverMessage m;
  try {
    const auto j = json::parse_outside(body);
    m.args = j.at("args").get<std::vector<std::string>>();
    m.cwd = j.at("cwd").get<std::string>();
    if (const auto bytes = j.find("bytes"); bytes != j.end()) {
      const auto hex_args = bytes->at("args").get<std::vector<std::string>>();
      const auto hex_cwd = bytes->at("cwd").get<std::string>();
      if (hex_args.size() != m.args.size()) return std::unexpected(std::string("its exact arguments do not match"));
      for (std::size_t i = 0; i < hex_args.size(); ++i) {
        auto a = from_hex(hex_args[i]);
        if (!a) return std::unexpected(std::string("an exact argument is not hex"));
        m.args[i] = std::move(*a);
      }
      auto cwd = from_hex(hex_cwd);
      if (!cwd) return std::unexpected(std::string("the exact working folder is not hex"));
      m.cwd = std::move(*cwd);
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return m;
}

// A folder name for one log line: UTF-8 as it is, stray bytes and control characters as \xNN.
std::string printable(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = detail::utf8_sequence_length(bytes, at);
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++at;
    } else {
      out.append(bytes, at, n);
      at += n;
    }
  }
  return out;
}

enum class HandOver { Delivered, NobodyListens, Failed };

HandOver try_hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                       const std::string& cwd, std::string& error) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    error = fmt::format("the socket path {} is too long", socket_path.string());
    return HandOver::Failed;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    error = "socket: " + errno_text(errno);
    return HandOver::Failed;
  }
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    error = fmt::format("no instance listens on {}: {}", socket_path.string(), errno_text(err));
    return (err == ENOENT || err == ECONNREFUSED) ? HandOver::NobodyListens : HandOver::Failed;
  }
  // The arguments may carry a sign-in token: they go to a process of this user alone.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::getuid()) {
    error = fmt::format("the process that listens on {} is not this user's", socket_path.string());
    return HandOver::Failed;
  }
  const std::string body = hand_over_message(args, cwd);
  if (body.size() > kMaxMessage) {
    error = "the arguments are too long to hand over";
    return HandOver::Failed;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (!write_all(fd.fd, header, 4) || !write_all(fd.fd, body.data(), body.size())) {
    error = "sending to the running instance failed: " + errno_text(errno);
    return HandOver::Failed;
  }
  char ack = 0;
  if (!read_all(fd.fd, &ack, 1, kAckTimeoutMs) || ack != 1) {
    error = "the running instance did not acknowledge the hand-over";
    return HandOver::Failed;
  }
  return HandOver::Delivered;
}

constexpr const char* kAnnouncedBase = "/tmp";
constexpr const char* kAnnouncementFile = "instance-folder";
constexpr std::size_t kMaxAnnouncement = 4096;
constexpr auto kAnnouncementLockWait = std::chrono::seconds(5);

std::string socket_name(std::string_view identifier) { return fmt::format("{}.instance.sock", identifier); }

bool fits_socket_address(const std::filesystem::path& path) {
  return path.string().size() < sizeof(sockaddr_un::sun_path);
}

// Whether `dir` is a folder that this user's start could have announced: "/tmp/<identifier>-"
// and mkdtemp's six letters or digits, itself (not a link) a folder of this user with mode 0700.
bool announceable(const std::filesystem::path& dir, std::string_view identifier) {
  if (dir.parent_path() != kAnnouncedBase) return false;
  const std::string name = dir.filename().string();
  if (name.size() != identifier.size() + 7 || !name.starts_with(identifier) || name[identifier.size()] != '-')
    return false;
  for (std::size_t i = identifier.size() + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return detail::is_private_folder(dir);
}

// The announcement file in the private folder `own`, opened and locked: a regular file of this
// user, 0600. A link or anything else of the name that is not this user's file is replaced,
// never followed.
std::expected<Fd, std::string> open_announcement(const std::filesystem::path& file) {
  for (int attempt = 0;; ++attempt) {
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
      const int err = errno;
      if (err == ELOOP && attempt == 0 && ::unlink(file.c_str()) == 0) continue;
      return std::unexpected(fmt::format("the file {} cannot be opened: {}", file.string(), errno_text(err)));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
      return std::unexpected(fmt::format("the file {} cannot be read: {}", file.string(), errno_text(errno)));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      if (attempt == 0 && ::unlink(file.c_str()) == 0) continue;
      return std::unexpected(fmt::format("{} is not a file of this user", file.string()));
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.fd, 0600);
    // Held only while the file is read and, at most, written once: two starts at the same time
    // agree on one folder.
    const auto deadline = std::chrono::steady_clock::now() + kAnnouncementLockWait;
    for (;;) {
      if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) return fd;
      if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(fmt::format("the file {} cannot be locked: {}", file.string(), errno_text(errno)));
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(fmt::format("the file {} stays locked", file.string()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The folder that the file "instance-folder" in `own` announces, when it is still fit; else a
// new one made in /tmp and announced there.
std::expected<std::filesystem::path, std::string> announced_folder(const std::filesystem::path& own,
                                                                   std::string_view identifier) {
  const auto file = own / kAnnouncementFile;
  auto fd = open_announcement(file);
  if (!fd) return std::unexpected(fd.error());
  char buf[kMaxAnnouncement];
  ssize_t n;
  do {
    n = ::pread(fd->fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const std::string_view text(buf, static_cast<std::size_t>(n));
    if (text.find('\n') == text.size() - 1) {
      const std::filesystem::path announced(std::string(text.substr(0, text.size() - 1)));
      if (announceable(announced, identifier)) return announced;
    }
  }
  auto made = detail::make_unique_private_folder(kAnnouncedBase, fmt::format("{}-", identifier));
  if (!made) return std::unexpected(made.error());
  const std::string text = made->string() + "\n";
  if (::ftruncate(fd->fd, 0) != 0 ||
      ::pwrite(fd->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || ::fsync(fd->fd) != 0) {
    const int err = errno;
    ::rmdir(made->c_str());
    return std::unexpected(fmt::format("the folder {} cannot be announced in {}: {}", made->string(), file.string(),
                                       errno_text(err)));
  }
  return *made;
}

class SingleInstanceImpl final : public SingleInstance {
 public:
  explicit SingleInstanceImpl(SingleInstanceOptions options) : options_(std::move(options)) {}
  ~SingleInstanceImpl() override { stop(); }

  std::filesystem::path socket_path() const override { return path_; }
  bool primary() const override { return primary_.load(); }

  std::expected<void, std::string> setup(const App& app) override {
    auto path = instance_socket_path(app.identifier(), options_.socket_dir);
    if (!path) {
      detail::log().warn("[framework] single instance unavailable: {}", path.error());
      return {};
    }
    path_ = *path;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      const HandOver h = try_hand_over(path_, app.args(), cwd, error);
      if (h != HandOver::NobodyListens) {
        if (h == HandOver::Delivered)
          detail::log().info("[framework] another instance runs; arguments handed over");
        else
          detail::log().warn("[framework] another instance runs, but the hand-over failed: {}", error);
        handed_over();
        return {};
      }
      auto listening = listen_on(path_);
      if (listening) {
        start(app);
        return {};
      }
      if (listening.error() != "in use") {
        detail::log().warn("[framework] single instance unavailable: {}", listening.error());
        return {};
      }
      // Another process bound the socket between our connect and bind: hand over to it.
    }
    detail::log().warn("[framework] single instance unavailable: the socket {} stays busy", path_.string());
    return {};
  }

  void shutdown() override { stop(); }

 private:
  void handed_over() {
    if (options_.on_handed_over) {
      options_.on_handed_over();
      return;
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
  }

  std::expected<void, std::string> listen_on(const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return std::unexpected("socket: " + errno_text(errno));
    // A socket file nobody listens on is left from a process that ended: replace it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", path.string()));
      Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return std::unexpected(std::string("in use"));
      ::unlink(path.c_str());
    }
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EADDRINUSE) return std::unexpected(std::string("in use"));
      return std::unexpected("bind " + path.string() + ": " + errno_text(errno));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.fd, 8) != 0) return std::unexpected("listen: " + errno_text(errno));
    if (::lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
    listen_fd_ = std::move(fd);
    return {};
  }

  void start(const App& app) {
    wake_fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    primary_ = true;
    WeakApp weak = app.downgrade();
    auto callback = options_.on_second_instance;
    thread_ = std::thread([this, weak, callback] { accept_loop(weak, callback); });
    detail::log().debug("[framework] single instance listens on {}", path_.string());
    if (options_.socket_dir.empty()) {
      if (auto runtime = detail::usable_runtime_dir(); !runtime)
        detail::log().info("[framework] single instance: {}, so it listens on {}", runtime.error(), path_.string());
    }
  }

  void accept_loop(WeakApp weak, std::function<void(const App&, std::vector<std::string>, std::string)> callback) {
    for (;;) {
      pollfd fds[2] = {{listen_fd_.fd, POLLIN, 0}, {wake_fd_.fd, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listen_fd_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        detail::log().warn("[framework] single instance: a connection of another user was refused");
        continue;
      }
      char header[4];
      if (!read_all(conn.fd, header, 4, kReadTimeoutMs)) continue;
      const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                              (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                              std::uint32_t{static_cast<unsigned char>(header[3])};
      if (n > kMaxMessage) {
        detail::log().warn("[framework] single instance: a message of {} bytes was refused", n);
        continue;
      }
      std::string body(n, '\0');
      if (!read_all(conn.fd, body.data(), n, kReadTimeoutMs)) continue;
      auto message = read_hand_over_message(body);
      if (!message) {
        detail::log().warn("[framework] single instance: an unreadable message was refused: {}", message.error());
        continue;
      }
      std::vector<std::string> args = std::move(message->args);
      std::string cwd = std::move(message->cwd);
      // The arguments may carry a sign-in token: only their number is logged.
      detail::log().info("[framework] single instance: a later start handed over {} arguments from the folder {}",
                         args.size(), printable(cwd));
      const char ack = 1;
      write_all(conn.fd, &ack, 1);
      auto app = weak.upgrade();
      if (!app || !callback) continue;
      const App target = *app;
      auto posted = target.run_on_main_thread([target, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
        callback(target, std::move(args), std::move(cwd));
      });
      if (!posted) return;
    }
  }

  void stop() {
    std::lock_guard g(stop_mutex_);
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_fd_.fd, &one, sizeof one);
      thread_.join();
    }
    if (listen_fd_.fd >= 0) {
      listen_fd_.reset();
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    }
    wake_fd_.reset();
    primary_ = false;
  }

  SingleInstanceOptions options_;
  std::filesystem::path path_;
  Fd listen_fd_;
  Fd wake_fd_;
  ino_t inode_ = 0;
  std::atomic<bool> primary_{false};
  std::thread thread_;
  std::mutex stop_mutex_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> instance_socket_dir(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid application identifier `{}`", identifier));
  auto runtime = detail::usable_runtime_dir();
  if (runtime) return *runtime;
  auto cache = PathResolver(std::string(identifier)).app_cache_dir();
  if (!cache)
    return std::unexpected(fmt::format("{}, and the cache folder is unknown: {}", runtime.error(), cache.error()));
  auto own = detail::ensure_private_folder(*cache);
  if (!own) return std::unexpected(fmt::format("{}, and {}", runtime.error(), own.error()));
  if (fits_socket_address(*own / socket_name(identifier))) return *own;
  auto announced = announced_folder(*own, identifier);
  if (!announced) return std::unexpected(fmt::format("{}, and {}", runtime.error(), announced.error()));
  return *announced;
}

std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier,
                                                                       const std::filesystem::path& dir_in) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid application identifier `{}`", identifier));
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    auto found = instance_socket_dir(identifier);
    if (!found) return std::unexpected(found.error());
    dir = *found;
  }
  auto path = dir / socket_name(identifier);
  if (!fits_socket_address(path)) return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
  return path;
}

std::expected<void, std::string> hand_over_to_instance(const std::filesystem::path& socket,
                                                       const std::vector<std::string>& args, const std::string& cwd) {
  std::string error;
  if (try_hand_over(socket, args, cwd, error) == HandOver::Delivered) return {};
  return std::unexpected(error);
}

std::shared_ptr<SingleInstance> single_instance(SingleInstanceOptions options) {
  return std::make_shared<SingleInstanceImpl>(std::move(options));
}

// ---- one primary per data folder ----

struct PrimaryLockAccess {
  static PrimaryLock make(int fd, std::filesystem::path file) {
    PrimaryLock lock;
    lock.fd_ = fd;
    lock.file_ = std::move(file);
    return lock;
  }
};

PrimaryLock::PrimaryLock(PrimaryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}

PrimaryLock& PrimaryLock::operator=(PrimaryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

// Closing the file lets the lock go; the file stays for the next primary.
PrimaryLock::~PrimaryLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// What the holder wrote into the lock file: "pid N\n" and "socket PATH\n" ("socket\n" when it
// has none). An empty or cut file is a holder that has not written it yet.
struct LockHolder {
  std::optional<long> pid;
  bool socket_known = false;
  std::filesystem::path socket;  // empty: the holder has no socket
};

constexpr std::size_t kMaxLockFile = 4096;

LockHolder read_holder(int fd) {
  LockHolder h;
  char buf[kMaxLockFile];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return h;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with("pid ")) {
      long pid = 0;
      bool digits = line.size() > 4 && line.size() < 16;
      for (const char c : line.substr(4)) {
        if (c < '0' || c > '9') digits = false;
        else pid = pid * 10 + (c - '0');
      }
      if (digits) h.pid = pid;
    } else if (line == "socket") {
      h.socket_known = true;
    } else if (line.starts_with("socket /")) {
      h.socket_known = true;
      h.socket = std::string(line.substr(7));
    }
  }
  return h;
}

void write_holder(int fd, const std::filesystem::path& socket) {
  std::string text = fmt::format("pid {}\n", ::getpid());
  text += socket.empty() ? std::string("socket\n") : "socket " + socket.string() + "\n";
  // The lock is what counts; a holder line that cannot be written only costs a waiting start
  // its early answer.
  if (::ftruncate(fd, 0) != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string holder_name(const LockHolder& h) {
  return h.pid ? fmt::format("process {}", *h.pid) : std::string("another process");
}

// What the entry `name` in the folder `dir` is when it is there and no regular file ("a FIFO",
// "a link (TARGET)", …); nothing otherwise.
std::optional<std::string> odd_lock_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
    return fmt::format("a link ({})", n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n)));
  }
  if (S_ISDIR(st.st_mode)) return std::string("a folder");
  if (S_ISFIFO(st.st_mode)) return std::string("a FIFO");
  if (S_ISSOCK(st.st_mode)) return std::string("a socket");
  return std::string("a device");
}

}  // namespace

PrimaryClaim claim_primary(const PrimaryClaimOptions& o) {
  PrimaryClaim claim;
  const auto& file = o.lock_file;
  // The lock is made and opened in its folder opened first: never in a folder of another account
  // or through a link another account made on the way.
  auto folder = core::open_own_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  if (!folder) {
    claim.message = folder.error() == EPERM
                        ? fmt::format("the folder of the lock file {} is another account's or is reached through a "
                                      "link another account made; nothing is made there",
                                      file.string())
                        : fmt::format("the lock file {} cannot be opened: {}", file.string(), errno_text(folder.error()));
    return claim;
  }
  const Fd dir(*folder);
  // Whatever another account left at the lock's name (its file, link, folder, FIFO or device,
  // left while the folder was open to others) is moved aside, so that it never holds this user's
  // primary back.
  if (auto aside = core::set_aside_if_foreign(file, "[Instance]"); aside && !aside->moved) {
    claim.message = fmt::format("{} is {}", file.string(), aside->cause);
    return claim;
  }
  const std::string name = file.filename().string();
  // The user's own entry there that is no file may hold the user's things: it is left as it is,
  // and named.
  if (auto odd = odd_lock_entry(dir.fd, name)) {
    claim.message = fmt::format("{} is {}, not a file; it is left as it is", file.string(), *odd);
    return claim;
  }
  bool writable = true;
  // Never blocking, nor taking a terminal, should something else take the name meanwhile.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  int err = errno;
  if (fd < 0 && (err == EROFS || err == EACCES || err == EPERM)) {
    // A folder that cannot be written can still be locked through a file that is there.
    writable = false;
    fd = ::openat(dir.fd, name.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno != ENOENT) err = errno;  // no file: the folder's own refusal says why
  }
  if (fd < 0) {
    claim.message = fmt::format("the lock file {} cannot be opened: {}", file.string(), errno_text(err));
    return claim;
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    claim.message = fmt::format("{} is not a file", file.string());
    return claim;
  }
  if (st.st_uid != ::geteuid()) {  // one that took the name meanwhile
    claim.message = fmt::format("{} is a file of another account (owner uid {}); it is neither locked nor written",
                                file.string(), st.st_uid);
    return claim;
  }

  const auto deadline = std::chrono::steady_clock::now() + o.wait;
  std::string last_error;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (writable) write_holder(fd, o.socket);
      claim.outcome = PrimaryClaim::Outcome::Primary;
      claim.lock = PrimaryLockAccess::make(std::exchange(guard.fd, -1), file);
      return claim;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      claim.message = fmt::format("the lock file {} cannot be locked: {}", file.string(), errno_text(errno));
      return claim;
    }
    const LockHolder holder = read_holder(fd);
    if (holder.socket_known && (holder.socket.empty() || holder.socket != o.socket)) {
      claim.outcome = PrimaryClaim::Outcome::Refused;
      claim.message =
          holder.socket.empty()
              ? fmt::format("{} holds the lock {} and listens on no socket", holder_name(holder), file.string())
              : fmt::format("{} holds the lock {} and listens on {}, not on this start's socket {}: it runs in "
                            "another session",
                            holder_name(holder), file.string(), holder.socket.string(),
                            o.socket.empty() ? std::string("(none)") : o.socket.string());
      return claim;
    }
    if (!o.socket.empty()) {
      const HandOver h = try_hand_over(o.socket, o.args, o.cwd, last_error);
      if (h == HandOver::Delivered) {
        claim.outcome = PrimaryClaim::Outcome::HandedOver;
        return claim;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      claim.outcome = PrimaryClaim::Outcome::Refused;
      claim.message = fmt::format("{} holds the lock {} and did not take the hand-over within {} ms{}{}",
                                  holder_name(holder), file.string(), o.wait.count(), last_error.empty() ? "" : ": ",
                                  last_error);
      return claim;
    }
    // The holder is this session's and still starting: it listens once its build reaches the
    // single-instance plugin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pelzan::framework
