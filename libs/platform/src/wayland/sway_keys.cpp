// Keys bound through sway's IPC socket ($SWAYSOCK, the i3 IPC framing: "i3-ipc", the payload's
// length and the message type, both 32-bit in host order, then the JSON payload). Only a socket
// whose peer is the user's own account (SO_PEERCRED) is used.
//
// A binding is two of sway's own: `bindsym KEY nop pelzan-TAG-N down` for the press and
// `bindsym --release KEY nop pelzan-TAG-N up` for the release, where TAG is this process's own
// (its pid and a random number). `nop` runs nothing; the program learns of the press and the
// release from the `binding` events it subscribed to, matched by that command. Dropping the
// binding sends the two `unbindsym`s, unless the key's binding is no longer the program's.
//
// sway runs a release binding only when no other key went down since the bound key did, and
// tells nothing of keys it has no binding for: a chord (Right Ctrl+V typed in a Wayland window)
// leaves the release untold. What sway does tell is its key repeat: a press binding without
// `--no-repeat` runs again at the keyboard's repeat rate, after its repeat delay, for as long as
// the key is held on its own, and stops when another key goes down. A held key that is neither
// released nor repeated by then (the delay and rate of the loaded configuration, sway's 600 ms
// and 25/s where it sets none, and a margin) is told `Broken`; so is a held key when another
// binding runs (Escape during the hold). Where the configuration turns the repeat off, a key
// pressed again while it seemed held (its release was lost) tells that chord; a hold released
// on its own after it was told broken shows a slower repeat than the configuration said (an
// included file, a change at run time): chords are then found that way until a repeat shows
// sway's real delay.
//
// The user's own bindings are never replaced: the keys the loaded configuration (`get_config`)
// binds in its default mode are refused. sway's `reload` drops every binding made through the
// socket: the program hears of it (the workspace event "reload") and binds its keys again; a
// binding it cannot make again, a key another binding took over, or sway's socket closing is
// a loss, logged and told through `lost`. A program that ended without dropping its bindings (a
// crash) leaves `nop` bindings behind, which keep their keys from every window: each run keeps a
// record of the keys it holds bound (BindingRecord), the next start removes those of a run that
// has ended, and a binding of another run's tag that runs later is removed then.
//
// Every request waits at most two seconds for its answer and reads at most 1 MiB of it; a
// request that met no whole answer in time is followed by a new connection, so that a late
// answer is never taken for the next. Every message is read by the checked readers of
// sway_messages.hpp: what cannot be read is skipped, and a frame that cannot be read (not
// sway's framing, larger than the limit) ends the use of sway's IPC, with a log line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "wayland/parts.hpp"
#include "wayland/sway_messages.hpp"

namespace pelzan::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::uint32_t kRunCommand = 0, kSubscribe = 2, kGetTree = 4, kGetConfig = 9;
constexpr std::uint32_t kWorkspaceEvent = 0x80000000, kWindowEvent = 0x80000003, kBindingEvent = 0x80000005,
                        kShutdownEvent = 0x80000006;
constexpr std::size_t kReplyLimit = 1u << 20;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// How much later than sway's repeat is due a held key still counts as held.
constexpr milliseconds kRepeatMargin{300};
// Messages skipped as unreadable are logged up to this many times.
constexpr int kSkipLogs = 5;

// The keys this program binds on sway (the trigger, and Escape while a recording runs, alone and
// with the trigger held), with their key codes in the standard keymap, for the user's `bindcode`s.
struct ProgramKey {
  const char* combo;
  int code;
};
constexpr ProgramKey kProgramKeys[] = {{"Control_R", 105}, {"Escape", 9}, {"Ctrl+Escape", 9}};

std::optional<int> program_key_code(const std::string& combo) {
  for (const auto& k : kProgramKeys)
    if (sway::normal_combo(k.combo) == sway::normal_combo(combo)) return k.code;
  return std::nullopt;
}

// The record of the keys each run holds bound on a sway: "$XDG_RUNTIME_DIR/pelzan-sway-bindings",
// lines of "PID<tab>SOCKET<tab>KEY". A run keeps its own lines while it holds the keys and takes
// them out as it drops them; a later start removes the bindings of the lines whose run has
// ended (a crash) on its sway. The file is the user's own (0600, a regular file of this
// account, never through a link), read up to 64 KiB.
class BindingRecord {
 public:
  struct Line {
    long pid;
    std::string socket, key;
  };

  static std::optional<std::string> path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') return std::nullopt;
    return std::string(dir) + "/pelzan-sway-bindings";
  }

  static std::vector<Line> read(const std::string& file) {
    std::vector<Line> lines;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return lines;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 65536) {
      text.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t n = ::read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const auto a = line.find('\t'), b = line.rfind('\t');
      if (a == std::string::npos || b <= a) continue;
      char* stop = nullptr;
      const long pid = std::strtol(line.c_str(), &stop, 10);
      if (stop != line.c_str() + a || pid <= 0) continue;
      lines.push_back({pid, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return lines;
  }

  static bool write(const std::string& file, const std::vector<Line>& lines) {
    std::string text;
    for (const auto& l : lines) text += fmt::format("{}\t{}\t{}\n", l.pid, l.socket, l.key);
    std::string temp = file + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    return true;
  }

  // Whether the run `pid` still runs.
  static bool running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }
};

std::expected<void, std::string> check_peer(int fd, uid_t account) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    return std::unexpected(fmt::format("cannot learn who listens at sway's IPC socket: {}", std::strerror(errno)));
  if (peer.uid != account)
    return std::unexpected(fmt::format("sway's IPC socket is held by another account (uid {}, not this user's {}): not used",
                                       peer.uid, account));
  return {};
}

std::expected<int, std::string> connect_to(const std::string& path, uid_t account) {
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
  if (auto peer = check_peer(fd, account); !peer) {
    ::close(fd);
    return std::unexpected(peer.error());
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

// One message; why not (the socket closed, not sway's framing, over the limit, not whole in time).
std::expected<Message, std::string> read_message(int fd, std::optional<Clock::time_point> deadline, int wake = -1) {
  char header[14];
  if (!read_exact(fd, header, sizeof header, deadline, wake)) return std::unexpected(std::string("no message"));
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::unexpected(std::string("not sway's message framing"));
  Message m;
  std::uint32_t length = 0;
  std::memcpy(&length, header + 6, 4);
  std::memcpy(&m.type, header + 10, 4);
  if (length > kReplyLimit) return std::unexpected(fmt::format("a message of {} bytes, over the limit of 1 MiB", length));
  m.payload.resize(length);
  // The rest of a message that has begun comes at once: it gets the answer limit.
  if (!read_exact(fd, m.payload.data(), length, Clock::now() + kAnswerLimit, wake))
    return std::unexpected(std::string("a message cut short"));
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

// "nop TAG down" / "nop TAG up": the tag and the edge; nothing for any other command.
std::optional<std::pair<std::string, std::string>> program_command(const std::string& command) {
  if (command.rfind("nop pelzan-", 0) != 0) return std::nullopt;
  const auto first = command.find(' '), last = command.rfind(' ');
  if (last <= first) return std::nullopt;
  std::string edge = command.substr(last + 1);
  if (edge != "down" && edge != "up") return std::nullopt;
  return std::pair{command.substr(first + 1, last - first - 1), std::move(edge)};
}

class SwayKeys;

class SwayBinding final : public DesktopKeyBinding {
 public:
  SwayBinding(std::shared_ptr<SwayKeys> keys, std::string tag) : keys_(std::move(keys)), tag_(std::move(tag)) {}
  ~SwayBinding() override;

 private:
  std::shared_ptr<SwayKeys> keys_;
  std::string tag_;
};

class SwayKeys final : public std::enable_shared_from_this<SwayKeys> {
 public:
  static std::expected<std::shared_ptr<SwayKeys>, std::string> open(const std::string& socket, uid_t account) {
    std::shared_ptr<SwayKeys> k(new SwayKeys());
    k->socket_ = socket;
    k->account_ = account;
    auto commands = connect_to(socket, account);
    if (!commands) return std::unexpected(commands.error());
    k->commands_ = *commands;
    auto events = connect_to(socket, account);
    if (!events) return std::unexpected(events.error());
    k->events_ = *events;
    if (!send_message(k->events_, kSubscribe, R"(["binding","window","workspace","shutdown"])"))
      return std::unexpected(std::string("sway did not take the subscription in time"));
    auto answer = read_message(k->events_, Clock::now() + kAnswerLimit);
    if (!answer || answer->type != kSubscribe || !sway::read_subscribed(answer->payload))
      return std::unexpected(std::string("sway did not accept the subscription to its binding events"));
    if (auto facts = k->read_facts(); !facts) return std::unexpected(facts.error());
    k->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (k->wake_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    std::random_device random;
    k->tag_ = fmt::format("pelzan-{}-{:08x}", ::getpid(), random());
    k->remove_leftovers();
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

  // One request and its answer on the command socket. A request that met no whole answer in
  // time leaves the connection for a new one: a late answer is never read as the next one's.
  std::expected<std::string, std::string> ask(std::uint32_t type, std::string_view payload) {
    std::lock_guard l(commands_mu_);
    if (commands_ < 0) {
      auto again = connect_to(socket_, account_);
      if (!again) return std::unexpected(again.error());
      commands_ = *again;
    }
    auto answer = send_message(commands_, type, payload)
                      ? read_message(commands_, Clock::now() + kAnswerLimit)
                      : std::unexpected(std::string("sway did not take the request in time"));
    if (answer && answer->type == type) return std::move(answer->payload);
    ::close(commands_);
    commands_ = -1;
    if (!answer) return std::unexpected(answer.error() == "no message" ? std::string("sway did not answer in time")
                                                                       : "sway's answer: " + answer.error());
    return std::unexpected(std::string("sway answered another request"));
  }

  // Runs one sway command; answers sway's error when it refused it.
  std::expected<void, std::string> run(const std::string& command) {
    auto answer = ask(kRunCommand, command);
    if (!answer) return std::unexpected(answer.error());
    return sway::read_command_result(*answer);
  }

  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(std::string_view id, const KeyCombo& combo,
                                                                      DesktopKeyHandler handler) {
    auto key = sway_key_name(combo);
    if (!key) return std::unexpected(key.error());
    if (auto theirs = user_binding(*key))
      return std::unexpected(*theirs);
    const std::string tag = fmt::format("{}-{}", tag_, ++next_);
    {
      std::lock_guard l(handlers_mu_);
      Held h;
      h.id = std::string(id);
      h.key = *key;
      h.handler = std::move(handler);
      handlers_[tag] = std::move(h);
    }
    if (auto made = make(tag, *key); !made) {
      {
        std::lock_guard l(handlers_mu_);
        handlers_.erase(tag);
      }
      return std::unexpected("sway did not bind " + *key + ": " + made.error());
    }
    record();
    return std::make_unique<SwayBinding>(shared_from_this(), tag);
  }

  void unbind(const std::string& tag) {
    std::string key, half;
    bool ours = false;
    {
      std::lock_guard l(handlers_mu_);
      auto it = handlers_.find(tag);
      if (it == handlers_.end()) return;
      key = it->second.key;
      ours = it->second.lost.empty() && gone_.empty();
      if (gone_.empty()) half = it->second.half;
      handlers_.erase(it);
    }
    if (!half.empty()) (void)run(half);
    // A key whose binding is no longer the program's (another took it over, a reload left it
    // to the user's configuration) is left as it is.
    if (!ours) return record();
    (void)run(fmt::format("unbindsym {}", key));
    (void)run(fmt::format("unbindsym --release {}", key));
    record();
  }

  std::string lost(std::string_view id) const {
    std::lock_guard l(handlers_mu_);
    if (!gone_.empty()) return gone_;
    for (const auto& [tag, h] : handlers_)
      if (!h.lost.empty() && (id.empty() || h.id == id)) return h.lost;
    return {};
  }

  void watch_losses(std::function<void()> changed) {
    std::lock_guard l(handlers_mu_);
    watchers_.push_back(std::move(changed));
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
    again_.push_back({window, Clock::now() + milliseconds(150)});
    return now;
  }

 private:
  struct Held {
    std::string id, key;
    DesktopKeyHandler handler;
    bool down = false;
    bool repeated = false;  // sway repeated the press of this hold
    bool timed_out = false;  // the last hold was told broken for want of a repeat
    Clock::time_point down_at{}, due{};  // the press; when the release or a repeat is due at the latest
    std::string lost;                     // why sway no longer holds the program's binding
    std::string half;                     // the unbind of the half still the program's, once safe
  };
  using Calls = std::vector<std::pair<DesktopKeyHandler, KeyEdge>>;

  SwayKeys() = default;

  // The loaded configuration's facts, kept for the bindings to come.
  std::expected<void, std::string> read_facts() {
    auto answer = ask(kGetConfig, "");
    if (!answer) return std::unexpected("sway did not tell its configuration: " + answer.error());
    auto text = sway::read_config_text(*answer);
    if (!text) return std::unexpected(std::string("sway answered something that is not its configuration"));
    auto facts = sway::read_config_facts(*text);
    std::lock_guard l(handlers_mu_);
    facts_ = std::move(facts);
    return {};
  }

  // Why the program leaves `key` alone: the user's configuration binds it.
  std::optional<std::string> user_binding(const std::string& key) {
    std::lock_guard l(handlers_mu_);
    if (!sway::user_binds(facts_, key, program_key_code(key))) return std::nullopt;
    return fmt::format("the user's sway configuration binds {}: the program leaves that key to it", key);
  }

  std::expected<void, std::string> make(const std::string& tag, const std::string& key) {
    auto down = run(fmt::format("bindsym {} nop {} down", key, tag));
    auto up = down ? run(fmt::format("bindsym --release {} nop {} up", key, tag)) : down;
    if (up) return {};
    (void)run(fmt::format("unbindsym {}", key));
    if (down) (void)run(fmt::format("unbindsym --release {}", key));
    return up;
  }

  // The bindings an earlier run on this sway left (it ended without dropping them): removed,
  // for the keys the user's configuration does not bind.
  void remove_leftovers() {
    auto file = BindingRecord::path();
    if (!file) return;
    std::lock_guard l(record_mu_);
    std::vector<BindingRecord::Line> kept;
    for (auto& line : BindingRecord::read(*file)) {
      if (BindingRecord::running(line.pid) || line.socket != socket_) {
        if (line.pid != ::getpid()) kept.push_back(std::move(line));
        continue;
      }
      if (user_binding(line.key)) continue;
      bool removed = false;
      for (const char* flags : {"", "--release "})
        removed = run(fmt::format("unbindsym {}{}", flags, line.key)).has_value() || removed;
      if (removed) spdlog::info("[Platform] sway: removed the binding of {} an earlier run of the program left", line.key);
    }
    others_ = std::move(kept);
    record_locked();
  }

  // The record with this run's keys as they are now; under record_mu_.
  void record_locked() {
    auto file = BindingRecord::path();
    if (!file) return;
    std::vector<BindingRecord::Line> lines = others_;
    {
      std::lock_guard l(handlers_mu_);
      for (const auto& [tag, h] : handlers_)
        if (h.lost.empty() && gone_.empty()) lines.push_back({static_cast<long>(::getpid()), socket_, h.key});
    }
    if (!BindingRecord::write(*file, lines))
      spdlog::warn("[Platform] sway: the record of the program's bindings cannot be written in {}", *file);
  }
  void record() {
    std::lock_guard l(record_mu_);
    record_locked();
  }

  bool move(WindowId window, int x, int y) {
    return run(fmt::format("[id={}] move absolute position {} px {} px", window, x, y)).has_value();
  }

  void on_window(const std::string& payload) {
    auto e = sway::read_window_event(payload);
    if (!e) return skipped("window event");
    if ((e->change != "new" && e->change != "floating") || !e->x11_window) return;
    std::optional<std::pair<int, int>> at;
    {
      std::lock_guard l(places_mu_);
      if (auto it = places_.find(*e->x11_window); it != places_.end()) at = it->second;
    }
    if (at) (void)move(*e->x11_window, at->first, at->second);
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

  void skipped(std::string_view what) {
    if (skips_++ < kSkipLogs) spdlog::warn("[Platform] sway sent a {} the program cannot read: skipped", what);
  }

  bool repeats() const { return facts_.repeat_delay_ms > 0 && facts_.repeat_rate > 0; }
  milliseconds repeat_interval() const { return milliseconds(1000 / std::max(1, facts_.repeat_rate)); }

  // A held key is no longer held on its own; under handlers_mu_.
  static void break_hold(Held& h, Calls& calls) {
    h.down = false;
    h.repeated = false;
    calls.push_back({h.handler, KeyEdge::Broken});
  }

  void press(Held& h, Calls& calls) {
    const auto now = Clock::now();
    h.down = true;
    h.repeated = false;
    h.timed_out = false;
    h.down_at = now;
    h.due = now + milliseconds(facts_.repeat_delay_ms) + kRepeatMargin;
    calls.push_back({h.handler, KeyEdge::Pressed});
  }

  void on_binding(const std::string& payload, Calls& calls) {
    auto e = sway::read_binding_event(payload);
    if (!e) return skipped("binding event");
    auto ours = program_command(e->command);
    std::lock_guard l(handlers_mu_);
    auto it = ours ? handlers_.find(ours->first) : handlers_.end();
    if (it == handlers_.end()) {
      std::string combo;
      for (const auto& m : e->modifiers) combo += m + "+";
      combo = sway::normal_combo(combo + e->symbol);
      // Another binding of one of the program's keys: made after the program's (a user's
      // `bindsym` at run time), it took that key over. It ran at the key's release while the
      // key was down for the program (it replaced the program's release binding), else at its
      // press: the program's other half is taken out at once, the user's is left.
      for (auto& [tag, h] : handlers_) {
        if (e->symbol.empty() || sway::normal_combo(h.key) != combo || !h.lost.empty()) continue;
        h.lost = fmt::format("another binding of {} took the key over from the program", h.key);
        spdlog::warn("[Platform] sway: {}", h.lost);
        // The program's press half goes at once (the key is up); its release half, which sway
        // may be holding for the key still down, once it ran or at the drop.
        if (h.down) halves_.push_back("unbindsym " + h.key);
        else h.half = "unbindsym --release " + h.key;
        changed_ = true;
      }
      // Another binding ran: a key went down beside any held one.
      for (auto& [tag, h] : handlers_)
        if (h.down) break_hold(h, calls);
      // The release binding of a run that has ended (its key is up by now): a leftover.
      if (ours && ours->second == "up" && !e->symbol.empty() && ours->first.rfind(tag_ + "-", 0) != 0) {
        const long pid = std::strtol(ours->first.c_str() + std::strlen("pelzan-"), nullptr, 10);
        if (pid > 0 && !BindingRecord::running(pid)) leftovers_.push_back(combo);
      }
      return;
    }
    Held& h = it->second;
    if (ours->second == "up") {
      if (!h.half.empty()) halves_.push_back(std::exchange(h.half, {}));
      if (!h.down && std::exchange(h.timed_out, false) && !slow_repeat_) {
        // Held alone after all: sway's repeat is slower than the configuration read says (an
        // included file, a change at run time) or off. Until a repeat shows its delay, a chord
        // is found at the next press.
        slow_repeat_ = true;
        spdlog::warn("[Platform] sway did not repeat {} held alone within {} ms: its key repeat is slower or off here; "
                     "a chord with it is found at its next press until sway repeats it",
                     h.key, facts_.repeat_delay_ms);
      }
      if (!h.down) return;
      h.down = false;
      calls.push_back({h.handler, KeyEdge::Released});
      return;
    }
    if (h.down) {
      // sway repeating the held key: still held alone. (A press after a chord's lost release
      // comes after the chord was told broken, unless it comes within the repeat's wait.)
      const auto now = Clock::now();
      if (repeats()) {
        if (!h.repeated && slow_repeat_) {
          // The delay sway really repeats with.
          const auto seen = std::chrono::duration_cast<milliseconds>(now - h.down_at).count();
          facts_.repeat_delay_ms = static_cast<int>(std::clamp<long long>(seen, facts_.repeat_delay_ms, 60'000));
          slow_repeat_ = false;
        }
        h.repeated = true;
        h.due = now + 2 * repeat_interval() + kRepeatMargin;
        return;
      }
      // Pressed again: the release of the hold before was lost.
      break_hold(h, calls);
    }
    // Another of this program's keys going down is a key beside a held one.
    for (auto& [tag, other] : handlers_)
      if (&other != &h && other.down) break_hold(other, calls);
    press(h, calls);
  }

  // sway reloaded its configuration, which drops every binding made through the socket: the
  // program's are made again, where the configuration now read leaves their keys free.
  void on_reload(Calls& calls) {
    spdlog::info("[Platform] sway reloaded its configuration: the program binds its keys again");
    auto facts = read_facts();
    std::vector<std::pair<std::string, std::string>> keys;
    {
      std::lock_guard l(handlers_mu_);
      for (auto& [tag, h] : handlers_) {
        if (h.down) break_hold(h, calls);
        keys.push_back({tag, h.key});
      }
    }
    for (const auto& [tag, key] : keys) {
      std::string why;
      if (!facts) why = facts.error();
      else if (auto theirs = user_binding(key)) why = *theirs;
      else if (auto made = make(tag, key); !made) why = "sway did not bind " + key + " again: " + made.error();
      std::lock_guard l(handlers_mu_);
      auto it = handlers_.find(tag);
      if (it == handlers_.end()) continue;
      if (why != it->second.lost) changed_ = true;
      it->second.lost = why;
      if (!why.empty()) spdlog::warn("[Platform] sway's reload: {}", why);
    }
  }

  void tell(Calls& calls) {
    for (auto& [handler, edge] : calls)
      if (handler) handler(edge);
    calls.clear();
    std::vector<std::string> leftovers, halves;
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard l(handlers_mu_);
      leftovers.swap(leftovers_);
      halves.swap(halves_);
      if (changed_) watchers = watchers_;
      if (changed_ && watchers.empty()) watchers.push_back([] {});  // the record is written all the same
      changed_ = false;
    }
    for (const auto& combo : leftovers) {
      spdlog::info("[Platform] sway: removing the binding of {} another run of the program left", combo);
      (void)run(fmt::format("unbindsym {}", combo));
      (void)run(fmt::format("unbindsym --release {}", combo));
    }
    for (const auto& command : halves) (void)run(command);
    if (!watchers.empty() || !leftovers.empty()) record();
    for (const auto& w : watchers) w();
  }

  // sway no longer reads this program: every binding is lost.
  void end(std::string why) {
    spdlog::error("[Platform] {}: the program's sway bindings are lost; the trigger is seen only in X11 windows", why);
    Calls calls;
    {
      std::lock_guard l(handlers_mu_);
      gone_ = std::move(why);
      for (auto& [tag, h] : handlers_)
        if (h.down) break_hold(h, calls);
      changed_ = true;
    }
    tell(calls);
  }

  // When the event reader must look again: a move asked again, a held key's repeat or release.
  int wait_ms() {
    std::optional<Clock::time_point> next;
    {
      std::lock_guard l(places_mu_);
      for (const auto& [window, when] : again_) next = next ? std::min(*next, when) : when;
    }
    {
      std::lock_guard l(handlers_mu_);
      if (repeats() && !slow_repeat_)
        for (const auto& [tag, h] : handlers_)
          if (h.down) next = next ? std::min(*next, h.due) : h.due;
    }
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // Held keys neither released nor repeated in time: another key went down beside them.
  void check_holds(Calls& calls) {
    std::lock_guard l(handlers_mu_);
    if (!repeats() || slow_repeat_) return;
    const auto now = Clock::now();
    for (auto& [tag, h] : handlers_)
      if (h.down && now >= h.due) {
        break_hold(h, calls);
        h.timed_out = true;
      }
  }

  void read_events() {
    Calls calls;
    for (;;) {
      pollfd p[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(p, 2, wait_ms());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents) return;  // woken to end
      place_again();
      if (n == 0) {
        check_holds(calls);
        tell(calls);
        continue;
      }
      auto m = read_message(events_, Clock::now() + kAnswerLimit, wake_);
      if (!m) {
        const bool woken = [&] {
          pollfd w{wake_, POLLIN, 0};
          return ::poll(&w, 1, 0) > 0;
        }();
        if (woken) return;
        return end(m.error() == "no message" ? std::string("sway's IPC socket closed")
                                             : "sway's IPC socket sent " + m.error());
      }
      switch (m->type) {
        case kWindowEvent: on_window(m->payload); break;
        case kBindingEvent: on_binding(m->payload, calls); break;
        case kWorkspaceEvent: {
          auto change = sway::read_change(m->payload);
          if (!change) skipped("workspace event");
          else if (*change == "reload") on_reload(calls);
          break;
        }
        case kShutdownEvent:
          tell(calls);
          return end("sway is ending");
        default: break;
      }
      check_holds(calls);
      tell(calls);
    }
  }

  std::string socket_;
  uid_t account_ = 0;
  int commands_ = -1, events_ = -1, wake_ = -1;
  std::string tag_;
  std::atomic<std::uint64_t> next_{0};
  std::mutex commands_mu_, places_mu_, record_mu_;
  std::vector<BindingRecord::Line> others_;  // the record's lines of other runs (under record_mu_)
  mutable std::mutex handlers_mu_;
  std::map<WindowId, std::pair<int, int>> places_;
  std::vector<std::pair<WindowId, Clock::time_point>> again_;
  // Under handlers_mu_:
  sway::ConfigFacts facts_;
  std::map<std::string, Held> handlers_;
  std::string gone_;  // why sway's IPC is no longer read
  std::vector<std::function<void()>> watchers_;
  std::vector<std::string> leftovers_;  // keys another run's bindings ran on
  std::vector<std::string> halves_;     // the unbinds of the program's halves of keys taken over
  bool changed_ = false;
  bool slow_repeat_ = false;  // a hold outlived the repeat expected of it
  int skips_ = 0;  // the reader's thread only
  std::thread reader_;
};

SwayBinding::~SwayBinding() { keys_->unbind(tag_); }

class SwayDesktopKeys final : public DesktopKeys {
 public:
  explicit SwayDesktopKeys(std::shared_ptr<SwayKeys> keys) : keys_(std::move(keys)) {}
  TriggerMechanism mechanism() const override { return TriggerMechanism::SwayIpc; }
  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(std::string_view id, std::string_view,
                                                                      const KeyCombo& combo,
                                                                      DesktopKeyHandler handler) override {
    return keys_->bind(id, combo, std::move(handler));
  }
  std::string lost(std::string_view id) const override { return keys_->lost(id); }
  void watch_losses(std::function<void()> changed) override { keys_->watch_losses(std::move(changed)); }
  bool place(WindowId window, int x, int y) { return keys_->place(window, x, y); }
  // The process of the window sway has focused, from its tree.
  std::optional<std::uint32_t> focused_pid() {
    auto tree = keys_->ask(kGetTree, "");
    if (!tree) return std::nullopt;
    return sway::read_focused_pid(*tree);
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

std::expected<std::unique_ptr<DesktopKeys>, std::string> open_sway_keys(const std::string& socket,
                                                                       std::optional<std::uint32_t> account) {
  auto keys = SwayKeys::open(socket, account ? static_cast<uid_t>(*account) : ::geteuid());
  if (!keys) return std::unexpected(keys.error());
  return std::make_unique<SwayDesktopKeys>(std::move(*keys));
}

}  // namespace pelzan::platform::wayland
