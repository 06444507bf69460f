// Keys bound through sway's IPC socket ($SWAYSOCK, the i3 IPC framing: "i3-ipc", the payload's
// length and the message type, both 32-bit in host order, then the JSON payload).
//
// A binding is two of sway's own: `bindsym --no-repeat KEY nop pelzan-TAG-N down` for the
// press and `bindsym --release KEY nop pelzan-TAG-N up` for the release, where TAG is this
// process's own (its pid and a random number). `nop` runs nothing; the program learns of the
// press and the release from the `binding` events it subscribed to, matched by that command.
// Dropping the binding sends the two `unbindsym`s.
//
// sway runs a release binding only when no other key went down since the bound key did: a key
// typed during the hold in a Wayland window (where this program sees no other key) leaves the
// release untold. The next press of the bound key is then told as that release, so that a hold
// never waits for a key the program cannot see: the user presses the trigger again to end it.
// Another binding of this program's going down during a hold is a key sway saw: the hold's
// release is told at once then. A program that ended without dropping them
// (a crash) leaves two `nop` bindings behind, which do nothing but keep the key from the
// focused window; the next start binds the same keys again and so replaces them, as `bindsym`
// on a key already bound does.
//
// Every request waits at most two seconds for its answer and reads at most 1 MiB of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wayland/parts.hpp"

namespace pelzan::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRunCommand = 0, kSubscribe = 2, kGetTree = 4;
constexpr std::uint32_t kWindowEvent = 0x80000003, kBindingEvent = 0x80000005;
constexpr std::size_t kReplyLimit = 1u << 20;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};

std::expected<int, std::string> connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::unexpected(std::string("no usable sway socket path"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot reach sway's IPC socket: {}", std::strerror(e)));
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes by `deadline`; `wake` (when >= 0) ends the wait early.
bool read_exact(int fd, char* out, std::size_t size, std::optional<Clock::time_point> deadline, int wake = -1) {
  while (size > 0) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (wake >= 0 && p[1].revents)) return false;
    const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Message {
  std::uint32_t type = 0;
  std::string payload;
};

bool send_message(int fd, std::uint32_t type, std::string_view payload) {
  std::string frame(kMagic, sizeof kMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame.append(reinterpret_cast<const char*>(&length), 4);
  frame.append(reinterpret_cast<const char*>(&type), 4);
  frame.append(payload);
  return write_all(fd, frame.data(), frame.size(), Clock::now() + kAnswerLimit);
}

std::optional<Message> read_message(int fd, std::optional<Clock::time_point> deadline, int wake = -1) {
  char header[14];
  if (!read_exact(fd, header, sizeof header, deadline, wake)) return std::nullopt;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  Message m;
  std::uint32_t length = 0;
  std::memcpy(&length, header + 6, 4);
  std::memcpy(&m.type, header + 10, 4);
  if (length > kReplyLimit) return std::nullopt;
  m.payload.resize(length);
  // The rest of a message that has begun comes at once: it gets the answer limit.
  if (!read_exact(fd, m.payload.data(), length, Clock::now() + kAnswerLimit, wake)) return std::nullopt;
  return m;
}

// The key as sway names it in a binding: "Ctrl+Shift+space", "Control_R".
std::expected<std::string, std::string> sway_key_name(const KeyCombo& combo) {
  if (combo.every_unnamed_key) return std::unexpected(std::string("sway cannot bind every unnamed key"));
  auto keysym = keysym_for_key(combo.key);
  if (!keysym) return std::unexpected(fmt::format("no key for {}", key_name(combo.key)));
  char name[64];
  if (xkb_keysym_get_name(*keysym, name, sizeof name) <= 0) return std::unexpected(fmt::format("no name for {}", key_name(combo.key)));
  std::string out;
  const Modifiers mods = combo.modifiers.value_or(0);
  if (mods & ModCtrl) out += "Ctrl+";
  if (mods & ModShift) out += "Shift+";
  if (mods & ModAlt) out += "Mod1+";
  if (mods & ModSuper) out += "Mod4+";
  return out + name;
}

class SwayKeys;

class SwayBinding final : public DesktopKeyBinding {
 public:
  SwayBinding(std::shared_ptr<SwayKeys> keys, std::string tag, std::string key) :
      keys_(std::move(keys)), tag_(std::move(tag)), key_(std::move(key)) {}
  ~SwayBinding() override;

 private:
  std::shared_ptr<SwayKeys> keys_;
  std::string tag_, key_;
};

class SwayKeys final : public std::enable_shared_from_this<SwayKeys> {
 public:
  static std::expected<std::shared_ptr<SwayKeys>, std::string> open(const std::string& socket) {
    auto commands = connect_to(socket);
    if (!commands) return std::unexpected(commands.error());
    std::shared_ptr<SwayKeys> k(new SwayKeys());
    k->commands_ = *commands;
    auto events = connect_to(socket);
    if (!events) return std::unexpected(events.error());
    k->events_ = *events;
    if (!send_message(k->events_, kSubscribe, R"(["binding","window"])"))
      return std::unexpected(std::string("sway did not take the subscription in time"));
    auto answer = read_message(k->events_, Clock::now() + kAnswerLimit);
    if (!answer || answer->payload.find("true") == std::string::npos)
      return std::unexpected(std::string("sway did not accept the subscription to its binding events"));
    k->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (k->wake_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    std::random_device random;
    k->tag_ = fmt::format("pelzan-{}-{:08x}", ::getpid(), random());
    k->reader_ = std::thread([raw = k.get()] { raw->read_events(); });
    return k;
  }

  ~SwayKeys() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    for (int fd : {commands_, events_, wake_})
      if (fd >= 0) ::close(fd);
  }

  // One request and its answer on the command socket.
  std::expected<std::string, std::string> ask(std::uint32_t type, std::string_view payload) {
    std::lock_guard l(commands_mu_);
    if (!send_message(commands_, type, payload)) return std::unexpected(std::string("sway did not take the request in time"));
    auto answer = read_message(commands_, Clock::now() + kAnswerLimit);
    if (!answer || answer->type != type) return std::unexpected(std::string("sway did not answer in time"));
    return std::move(answer->payload);
  }

  // Runs one sway command; answers sway's error when it refused it.
  std::expected<void, std::string> run(const std::string& command) {
    auto answer = ask(kRunCommand, command);
    if (!answer) return std::unexpected(answer.error());
    const auto j = nlohmann::json::parse(*answer, nullptr, false);
    if (!j.is_array()) return std::unexpected(std::string("sway answered something that is not a command result"));
    for (const auto& r : j)
      if (!r.is_object() || !r.value("success", false))
        return std::unexpected(r.is_object() ? r.value("error", std::string("sway refused the command"))
                                             : std::string("sway refused the command"));
    return {};
  }

  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(const KeyCombo& combo, DesktopKeyHandler handler) {
    auto key = sway_key_name(combo);
    if (!key) return std::unexpected(key.error());
    const std::string tag = fmt::format("{}-{}", tag_, ++next_);
    {
      std::lock_guard l(handlers_mu_);
      handlers_[tag] = Handler{std::move(handler), false};
    }
    auto down = run(fmt::format("bindsym --no-repeat {} nop {} down", *key, tag));
    auto up = down ? run(fmt::format("bindsym --release {} nop {} up", *key, tag)) : down;
    if (!up) {
      unbind(tag, *key);
      return std::unexpected("sway did not bind " + *key + ": " + up.error());
    }
    return std::make_unique<SwayBinding>(shared_from_this(), tag, *key);
  }

  void unbind(const std::string& tag, const std::string& key) {
    {
      std::lock_guard l(handlers_mu_);
      handlers_.erase(tag);
    }
    (void)run(fmt::format("unbindsym --no-repeat {}", key));
    (void)run(fmt::format("unbindsym --release {}", key));
  }

  // Moves an X11 window to (x, y). sway centres a floating window when it maps it and on each
  // of its configure requests, after the window's own map and moves: a window not in sway's
  // tree yet is moved once sway tells it is there, and every move is asked again a moment later
  // (once), after the configure requests of the window's own move.
  bool place(WindowId window, int x, int y) {
    {
      std::lock_guard l(places_mu_);
      places_[window] = {x, y};
    }
    const bool now = move(window, x, y);
    std::lock_guard l(places_mu_);
    again_.push_back({window, Clock::now() + std::chrono::milliseconds(150)});
    return now;
  }

 private:
  SwayKeys() = default;

  bool move(WindowId window, int x, int y) {
    return run(fmt::format("[id={}] move absolute position {} px {} px", window, x, y)).has_value();
  }

  void on_window(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("container") || !j["container"].is_object()) return;
    const std::string change = j.value("change", std::string());
    if (change != "new" && change != "floating") return;
    const auto& c = j["container"];
    if (!c.contains("window") || !c["window"].is_number_unsigned()) return;
    const WindowId window = c["window"].get<WindowId>();
    std::optional<std::pair<int, int>> at;
    {
      std::lock_guard l(places_mu_);
      if (auto it = places_.find(window); it != places_.end()) at = it->second;
    }
    if (at) (void)move(window, at->first, at->second);
  }

  // The moves asked again, once their moment has come (run from the event reader's wake-ups).
  void place_again() {
    std::vector<std::pair<WindowId, std::pair<int, int>>> due;
    {
      std::lock_guard l(places_mu_);
      const auto now = Clock::now();
      for (auto it = again_.begin(); it != again_.end();) {
        if (it->second <= now) {
          if (auto p = places_.find(it->first); p != places_.end()) due.push_back({it->first, p->second});
          it = again_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [window, at] : due) (void)move(window, at.first, at.second);
  }

  void read_events() {
    for (;;) {
      int wait = -1;
      {
        std::lock_guard l(places_mu_);
        for (const auto& [window, when] : again_) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
          wait = static_cast<int>(std::max<long long>(0, wait < 0 ? left : std::min<long long>(wait, left)));
        }
      }
      pollfd p[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(p, 2, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents) return;  // woken to end
      place_again();
      if (n == 0) continue;
      auto m = read_message(events_, Clock::now() + kAnswerLimit, wake_);
      if (!m) return;  // sway went away
      const auto j = nlohmann::json::parse(m->payload, nullptr, false);
      if (m->type == kWindowEvent) {
        on_window(j);
        continue;
      }
      if (m->type != kBindingEvent) continue;
      if (!j.is_object() || !j.contains("binding") || !j["binding"].is_object()) continue;
      const std::string command = j["binding"].value("command", std::string());
      // "nop TAG down" / "nop TAG up"
      const auto first = command.find(' '), last = command.rfind(' ');
      if (first == std::string::npos || last <= first) continue;
      const std::string tag = command.substr(first + 1, last - first - 1);
      const std::string edge = command.substr(last + 1);
      std::lock_guard l(handlers_mu_);
      auto it = handlers_.find(tag);
      if (it == handlers_.end() || (edge != "down" && edge != "up")) continue;
      Handler& h = it->second;
      if (edge == "down") {
        // Another bound key going down (Escape during the hold) is one sway saw: the held
        // key's release will not be told, so it is told now.
        for (auto& [other_tag, other] : handlers_)
          if (other_tag != tag && other.down) {
            other.down = false;
            other.handler(false);
          }
        // Down while down: sway told no release, as it does when another key went down during
        // the hold. This press ends that hold; its own release is then not told again.
        h.down = !h.down;
        h.handler(h.down);
      } else if (h.down) {
        h.down = false;
        h.handler(false);
      }
    }
  }

  int commands_ = -1, events_ = -1, wake_ = -1;
  std::string tag_;
  std::atomic<std::uint64_t> next_{0};
  std::mutex commands_mu_, handlers_mu_, places_mu_;
  std::map<WindowId, std::pair<int, int>> places_;
  std::vector<std::pair<WindowId, Clock::time_point>> again_;
  struct Handler {
    DesktopKeyHandler handler;
    bool down = false;
  };
  std::map<std::string, Handler> handlers_;
  std::thread reader_;
};

SwayBinding::~SwayBinding() { keys_->unbind(tag_, key_); }

class SwayDesktopKeys final : public DesktopKeys {
 public:
  explicit SwayDesktopKeys(std::shared_ptr<SwayKeys> keys) : keys_(std::move(keys)) {}
  TriggerMechanism mechanism() const override { return TriggerMechanism::SwayIpc; }
  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(std::string_view, std::string_view,
                                                                      const KeyCombo& combo,
                                                                      DesktopKeyHandler handler) override {
    return keys_->bind(combo, std::move(handler));
  }
  bool place(WindowId window, int x, int y) { return keys_->place(window, x, y); }
  // The process of the window sway has focused, from its tree.
  std::optional<std::uint32_t> focused_pid() {
    auto tree = keys_->ask(kGetTree, "");
    if (!tree) return std::nullopt;
    const auto j = nlohmann::json::parse(*tree, nullptr, false);
    std::optional<std::uint32_t> pid;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
      if (pid || !node.is_object()) return;
      if (node.value("focused", false)) {
        if (node.contains("pid") && node["pid"].is_number_unsigned()) pid = node["pid"].get<std::uint32_t>();
        return;
      }
      for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key) && node[key].is_array())
          for (const auto& child : node[key]) walk(child);
    };
    if (!j.is_discarded()) walk(j);
    return pid;
  }

 private:
  std::shared_ptr<SwayKeys> keys_;
};

}  // namespace

std::optional<std::uint32_t> sway_focused_pid(DesktopKeys& keys) {
  auto* sway = dynamic_cast<SwayDesktopKeys*>(&keys);
  return sway ? sway->focused_pid() : std::nullopt;
}

bool sway_place_window(DesktopKeys& keys, WindowId window, int x, int y) {
  auto* sway = dynamic_cast<SwayDesktopKeys*>(&keys);
  return sway && sway->place(window, x, y);
}

std::expected<std::unique_ptr<DesktopKeys>, std::string> open_sway_keys(const std::string& socket) {
  auto keys = SwayKeys::open(socket);
  if (!keys) return std::unexpected(keys.error());
  return std::make_unique<SwayDesktopKeys>(std::move(*keys));
}

}  // namespace pelzan::platform::wayland
