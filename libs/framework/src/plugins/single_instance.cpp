#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../log.hpp"
#include "core/json/nesting.hpp"
#include "framework/app.hpp"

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
  const std::string body = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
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

std::expected<std::filesystem::path, std::string> private_tmp_dir(std::string_view identifier) {
  const auto dir = std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("mkdir " + dir.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("lstat " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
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
      std::vector<std::string> args;
      std::string cwd;
      try {
        const auto j = json::parse_outside(body);
        args = j.at("args").get<std::vector<std::string>>();
        cwd = j.at("cwd").get<std::string>();
      } catch (const nlohmann::json::exception& e) {
        detail::log().warn("[framework] single instance: an unreadable message was refused: {}", e.what());
        continue;
      }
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

std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier,
                                                                       const std::filesystem::path& dir_in) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid application identifier `{}`", identifier));
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime && *runtime && std::filesystem::path(runtime).is_absolute() && std::filesystem::is_directory(runtime, ec)) {
      dir = runtime;
    } else {
      auto tmp = private_tmp_dir(identifier);
      if (!tmp) return std::unexpected(tmp.error());
      dir = *tmp;
    }
  }
  auto path = dir / fmt::format("{}.instance.sock", identifier);
  sockaddr_un addr{};
  if (path.string().size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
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

}  // namespace pelzan::framework
