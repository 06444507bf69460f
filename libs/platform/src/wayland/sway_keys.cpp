// Keys bound through sway's IPC socket ($SWAYSOCK, the i3 IPC framing: "i3-ipc", the payload's
// length and the message type, both 32-bit in host order, then the JSON payload). Only a socket
// whose peer is the user's own account (SO_PEERCRED) is used.
//
// A binding of a key held to talk (a modifier key: Right Ctrl) is `bindsym KEY nop pelzan-TAG-N
// down`, where TAG is this process's own (its pid and a random number): `nop` runs nothing; the
// program learns of the press from the `binding` event it subscribed to, matched by that
// command, and of the hold from sway's key repeat: a press binding without `--no-repeat` runs
// again at the keyboard's repeat rate, after its repeat delay, for as long as the key is held on
// its own, and stops when the key comes up or another key goes down. A held key that sway
// repeated and that repeats no more (the delay and rate of the loaded configuration, sway's
// 600 ms and 25/s where it sets none, and a margin) is told `Released`; one that was neither
// repeated nor seen again by the repeat's delay is told `Unheld` (a short press, or a chord: Right
// Ctrl+V typed in a Wayland window, which sway shows no one); a held key that was not yet repeated
// when another binding runs (Escape during the hold) `Broken`. A first repeat that comes after a
// press was told unheld goes on as a hold from that press; once a later press shows that delay
// again, sway repeats slower than the configuration said (an included file, a change at run
// time) and that delay is waited for from then on (RepeatTiming).
//
// No `--release` binding is kept while sway repeats: sway 1.7 keeps a pointer to the release
// binding of a held key from its press to its release and runs it at the release, also when a
// reload or an unbind freed it meanwhile (a crash of the whole session). The key repeat is safe
// from that: sway stops it at a reload. A reload during a hold thus ends that hold: sway tells
// nothing more of it, and the hold ends there as if released (logged), never as a chord. Only
// where the configuration turns the key repeat off is the release learnt from a `bindsym
// --release KEY nop pelzan-TAG-N up` twin, with that risk (logged). Other keys (Escape during a
// recording) are bound with `--no-repeat` and tell their presses only: dropping one while its
// key is held leaves sway nothing to repeat.
//
// The user's own bindings are never replaced: the keys the loaded configuration (`get_config`)
// binds in its default mode are refused, and the refusal keeps the key's handler: a reload whose
// configuration frees the key binds it then. sway's `reload` drops every binding made through the
// socket: the program hears of it (the workspace event "reload") and binds its keys again; a
// binding it cannot make again, a key another binding took over, or sway's socket closing is a
// loss, logged and told through `lost`. A program that ended without dropping its bindings (a
// crash) leaves `nop` bindings behind, which keep their keys from every window: each run keeps a
// record of the keys it holds bound (BindingRecord), the next start removes those of a run that
// has ended, and a binding of another run's tag that runs later is removed once its key is up.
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
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/steady_clock.hpp"
#include "wayland/parts.hpp"
#include "wayland/sway_messages.hpp"
#include "core/files.hpp"

namespace pelzan::platform::wayland {
namespace {

// The waits for sway's answers and for a held key's release at an unbind are on the machine's
// clock; every decision by the time of sway's events reads the clock the keys were opened with.
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::uint32_t kRunCommand = 0, kSubscribe = 2, kGetTree = 4, kGetConfig = 9, kGetBindingState = 12;
// The program's own binding mode: the keys it takes only while a recording runs (Escape) are
// bound there, and sway is in it while they are bound.
constexpr char kMode[] = "pelzan";
constexpr std::uint32_t kWorkspaceEvent = 0x80000000, kWindowEvent = 0x80000003, kBindingEvent = 0x80000005,
                        kShutdownEvent = 0x80000006;
constexpr std::size_t kReplyLimit = 1u << 20;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// How long after its repeat's delay a key another run's binding ran on is taken to be up.
constexpr milliseconds kLeftoverMargin{300};
// How long after a hold ended for want of sway's repeat the news of a reload may come that
// stopped that repeat (sway stops it as the reload begins and tells of the reload at its end).
constexpr milliseconds kReloadStop{1500};
// The shortest delay of sway's key repeat the program takes for one: a first repeat sooner than
// this after a press is another event (a late one, a press let go and pressed again).
constexpr double kShortestDelay = 150.0;
// How long after its repeat's delay the first repeat of a press told unheld may still come (a
// sway that repeats later than its configuration says, a late event).
constexpr milliseconds kLateFirstRepeat{1100};
// How long what happened to a binding stays to be told.
constexpr milliseconds kNoteLife{10'000};
// How long dropping a binding waits for its held key to come up.
constexpr milliseconds kUnbindWait{3000};
// Messages skipped as unreadable are logged up to this many times.
constexpr int kSkipLogs = 5;

// The keys this program binds on sway (the trigger, and Escape while a recording runs, alone and
// with the trigger held), with their key codes in the standard keymap, for the user's `bindcode`s.
struct ProgramKey {
  const char* combo;
  int code;
  bool recorded;  // a key held to talk, which the record of the bindings names
};
constexpr ProgramKey kProgramKeys[] = {{"Control_R", 105, true}, {"Escape", 9, false}, {"Ctrl+Escape", 9, false}};

std::optional<int> program_key_code(const std::string& combo) {
  for (const auto& k : kProgramKeys)
    if (sway::normal_combo(k.combo) == sway::normal_combo(combo)) return k.code;
  return std::nullopt;
}

// The record of the keys each run holds bound on a sway: "pelzan-sway-bindings" in the user's
// private runtime folder, lines of "PID<tab>SOCKET<tab>KEY<tab>TAG". A run keeps its own lines
// while it holds the keys and takes them out as it drops them; a later start removes the
// bindings of the lines whose run has ended (a crash) on its sway. The file is the user's own
// (0600, a regular file of this account, never through a link), read up to 64 KiB, and read
// strictly: a line is taken only when its key is one this version records (a key held to talk),
// its tag the program's form for its pid, and its socket an absolute path; any other line is
// skipped (and logged). Another entry at the record's name (a link, a folder) is named once and
// left as it is: no record is read or kept then.
class BindingRecord {
 public:
  struct Line {
    long pid;
    std::string socket, key, tag;
  };

  static constexpr const char* kName = "pelzan-sway-bindings";

  // The lines of `text` in the program's form; `skipped` counts the others.
  static std::vector<Line> parse(std::string_view text, int& skipped) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      if (auto l = parse_line(line)) lines.push_back(std::move(*l));
      else ++skipped;
    }
    return lines;
  }

  // Whether the record's name is free or holds a file of this user's; else it is named (once).
  static bool usable(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return true;
    spdlog::warn("[Platform] sway: {} is {}, not the program's record of its bindings: it is left as it is, and no record "
                 "is kept (a binding a killed run leaves stays until it runs or sway reloads its configuration)",
                 file, S_ISLNK(st.st_mode) ? "a link" : S_ISREG(st.st_mode) ? "another account's file" : "not a file");
    return false;
  }

  static std::vector<Line> read(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 65536) {
      text.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t n = ::read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      spdlog::warn("[Platform] sway: the record of the program's bindings {} is not a file of this user's up to 64 KiB: not read",
                   file);
    }
    ::close(fd);
    int skipped = 0;
    auto lines = parse(text, skipped);
    if (skipped > 0)
      spdlog::warn("[Platform] sway: {} line(s) of the record of the program's bindings {} are not the program's own: skipped",
                   skipped, file);
    return lines;
  }

  // Written whole through the program's one writer: a temporary file beside it, flushed and
  // renamed, relative to the runtime folder opened once (the user's own, open to no one else).
  static std::expected<void, int> write(const std::string& file, const std::vector<Line>& lines) {
    std::string text;
    for (const auto& l : lines) text += fmt::format("{}\t{}\t{}\t{}\n", l.pid, l.socket, l.key, l.tag);
    return core::write_file_atomically(file, text);
  }

  // Whether the run `pid` still runs.
  static bool running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

 private:
  static std::optional<Line> parse_line(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (fields.size() != 4) return std::nullopt;
    const auto pid = decimal(fields[0]);
    if (!pid) return std::nullopt;
    const std::string_view socket = fields[1];
    if (socket.size() < 2 || socket.size() >= sizeof(sockaddr_un::sun_path) || socket[0] != '/' ||
        std::any_of(socket.begin(), socket.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      return std::nullopt;
    const std::string_view key = fields[2];
    if (std::none_of(std::begin(kProgramKeys), std::end(kProgramKeys),
                     [&](const ProgramKey& k) { return k.recorded && key == k.combo; }))
      return std::nullopt;
    if (!is_program_tag(fields[3], *pid)) return std::nullopt;
    return Line{*pid, std::string(socket), std::string(key), std::string(fields[3])};
  }

  // A positive decimal number of at most 9 digits, nothing else.
  static std::optional<long> decimal(std::string_view s) {
    if (s.empty() || s.size() > 9 || s[0] == '0') return std::nullopt;
    long v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  }

  // "pelzan-PID-xxxxxxxx": the tag of the run `pid`, eight hex digits.
  static bool is_program_tag(std::string_view tag, long pid) {
    const std::string head = fmt::format("pelzan-{}-", pid);
    if (!tag.starts_with(head) || tag.size() != head.size() + 8) return false;
    return std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(head.size()), tag.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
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

// sway's key repeat of a held key as this program sees it: the press's binding event, then none
// for the repeat's delay, then one every 1/rate s until the key comes up or another key goes
// down. sway sends the same event for a new press as for a repeat, so the program tells them
// apart by when they come, against the intervals it measured (the configuration's delay and
// rate until it has seen some):
// - a held key's event that comes no later than one interval and the margin after the last one
//   is its repeat; later, it is a new press (the key was let go in between);
// - a press's event that comes before its delay, less the delay's margin, is a new press (the
//   one before was let go, or used with another key, before sway could tell);
// - a held key that is not repeated by the next interval and the margin is up; a press not
//   repeated by the delay and its margin was let go or used with another key (sway tells neither);
// - an event about the delay after the last event of a hold that ended (or after a press told
//   unheld, up to kLateFirstRepeat later than the delay) is a new press, whatever the pause
//   before it, unless a repeat follows it at once: then it was sway's first repeat of a press at
//   that last event (pressed again just after the release, in the repeat's stride: sway's event
//   for it looked like one more repeat), or of the press told unheld (its first repeat came
//   late), and the hold is told from that press. Nothing is told of such an event until the next
//   one, or until a repeat would have come (the interval and the margin), but a possible press
//   at once (KeyEdge::Possible, from the earlier press it may show);
// - every release of a repeated hold may hide a new press in its last event: that event is told
//   a possible press as the hold ends, withdrawn once sway's first repeat of such a press would
//   have come (the delay and its margin) and none did, or another key went down; a press told
//   meanwhile (from that event, or a later one) tells what it was.
// Every edge carries the time of what it tells (the time a DesktopKeyHandler is given): a press its event's time,
// or the earlier press a later event showed; a release the time the next repeat would have come.
// The margins are sized from the jitter seen: three times the largest deviation of the last
// intervals (resp. delays) from their median, and a few milliseconds, within bounds; so the end of
// a hold is seen soon after the release on a quiet machine, and later events (a loaded machine)
// widen the margin before they can cut a hold short. The listener's own lateness counts too: an
// event it reads after it woke past the time it waited for (a busy machine) is judged as having
// come by that time, and its gap teaches nothing. A first repeat's delay other than the one
// waited for teaches nothing once: a delay that a later press shows again is waited for from
// then on, and one under kShortestDelay never. An event that comes later than repeats
// come (past twice their mean deviation and half the margin) may be a new press that came just
// after the release: if no repeat follows it, the hold ends and a press from that event is told,
// which sway's repeat then confirms; unconfirmed, it ends as released (never as a chord, whose
// cancel would reach the dictation before it).
class RepeatTiming {
 public:
  void configure(int delay_ms, int rate) {
    delay_ms_ = std::max(1, delay_ms);
    interval_ms_ = 1000.0 / std::max(1, rate);
  }
  double interval() const { return gaps_.size() >= kMinSeen ? median(gaps_) : interval_ms_; }
  double delay() const { return delay_ms_; }
  // How much later than the next repeat is due a held key still counts as held.
  double margin() const {
    return gaps_.size() >= kMinSeen ? std::clamp(3.0 * spread(gaps_) + 10.0, 20.0, 250.0) : kFirstMargin;
  }
  // How much earlier or later than the delay a press's first repeat may come.
  double delay_margin() const {
    return delays_.empty() ? kFirstDelayMargin : std::clamp(3.0 * spread_from(delays_, delay_ms_) + 20.0, 30.0, 300.0);
  }
  // Whether an event `gap` ms after the last one, taken for a repeat, may be a new press: later
  // than repeats come but for their odd outlier (twice their mean deviation and a little, and
  // half the margin).
  bool doubtful(double gap) const {
    if (gaps_.size() < kMinSeen) return gap - interval() > kFirstMargin / 2;
    const double centre = median(gaps_);
    double deviation = 0;
    for (double v : gaps_) deviation += std::abs(v - centre);
    return gap - centre > std::max(2.0 * deviation / static_cast<double>(gaps_.size()) + 3.0, margin() / 2);
  }
  void interval_seen(double gap) { keep(gaps_, gap); }
  void delay_seen(double ms) { keep(delays_, ms); }
  void learn_delay(int ms) {
    delay_ms_ = ms;
    delays_.clear();
  }

 private:
  static constexpr std::size_t kWindow = 32, kMinSeen = 4;
  static constexpr double kFirstMargin = 60.0, kFirstDelayMargin = 100.0;
  static void keep(std::deque<double>& d, double v) {
    d.push_back(v);
    if (d.size() > kWindow) d.pop_front();
  }
  static double median(const std::deque<double>& d) {
    std::vector<double> v(d.begin(), d.end());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  static double spread_from(const std::deque<double>& d, double centre) {
    double most = 0;
    for (double v : d) most = std::max(most, std::abs(v - centre));
    return most;
  }
  static double spread(const std::deque<double>& d) { return spread_from(d, median(d)); }

  int delay_ms_ = 600;
  double interval_ms_ = 40.0;
  std::deque<double> gaps_, delays_;
};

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
  static std::expected<std::shared_ptr<SwayKeys>, std::string> open(const std::string& socket, uid_t account,
                                                                   const std::string& record_dir,
                                                                   std::shared_ptr<SteadyClock> clock) {
    std::shared_ptr<SwayKeys> k(new SwayKeys());
    k->clock_ = clock ? std::move(clock) : machine_steady_clock();
    k->socket_ = socket;
    k->account_ = account;
    // (An entry of the user's own at the record's name is named there.)
    const std::string record = record_dir.empty() ? std::string() : record_dir + "/" + BindingRecord::kName;
    if (!record.empty() && BindingRecord::usable(record)) k->record_file_ = record;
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
    if (record.empty())
      spdlog::warn("[Platform] sway: no private folder for the record of the program's bindings: a binding a killed run "
                   "leaves stays until sway reloads its configuration");
    else if (!k->record_file_.empty())
      spdlog::info("[Platform] sway: the record of the program's bindings is kept in {}", k->record_file_);
    k->remove_leftovers();
    // A run that ended during a recording left sway in the program's mode.
    if (k->current_mode() == std::optional<std::string>(kMode)) {
      spdlog::info("[Platform] sway is in the program's mode, which an earlier run left on: back to its default mode");
      (void)k->run("mode default");
    }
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
    // A key held to talk is a modifier key; the others tell their presses only.
    const bool hold = is_modifier_key(combo.key);
    auto theirs = user_binding(*key);
    // A key held to talk that the user's configuration binds keeps its handler: a reload that
    // frees the key binds it then. Other keys are refused.
    if (theirs && !hold) return std::unexpected(*theirs);
    const std::string tag = fmt::format("{}-{}", tag_, ++next_);
    {
      std::lock_guard l(handlers_mu_);
      Held h;
      h.id = std::string(id);
      h.key = *key;
      h.hold = hold;
      h.handler = std::move(handler);
      if (theirs) {
        h.lost = *theirs;
        h.to_user = true;
      }
      handlers_[tag] = std::move(h);
    }
    if (theirs) {
      {
        std::lock_guard l(handlers_mu_);
        failed_.erase(std::string(id));
      }
      spdlog::warn("[Platform] sway: {}; the program binds it once a reload of sway's configuration frees it", *theirs);
      return std::make_unique<SwayBinding>(shared_from_this(), tag);
    }
    if (auto made = make(tag); !made) {
      const std::string why = "sway did not bind " + *key + ": " + made.error();
      {
        std::lock_guard l(handlers_mu_);
        handlers_.erase(tag);
        failed_[std::string(id)] = why;
      }
      return std::unexpected(why);
    }
    {
      std::lock_guard l(handlers_mu_);
      failed_.erase(std::string(id));
    }
    record();
    return std::make_unique<SwayBinding>(shared_from_this(), tag);
  }

  void unbind(const std::string& tag) {
    std::string key, half;
    bool ours = false, twin = false;
    {
      std::unique_lock l(handlers_mu_);
      // sway repeats the press binding of a held key through a pointer to it: that binding is
      // removed once the key is up (or left, with its record line, for the next start).
      const auto limit = Clock::now() + kUnbindWait;
      auto held = [&] {
        auto it = handlers_.find(tag);
        return it != handlers_.end() && it->second.down && it->second.hold && !it->second.twin;
      };
      while (held() && Clock::now() < limit) {
        l.unlock();
        std::this_thread::sleep_for(milliseconds(20));
        l.lock();
      }
      auto it = handlers_.find(tag);
      if (it == handlers_.end()) return;
      if (held()) {
        spdlog::warn("[Platform] sway: {} is still held: its binding is left for the next start to remove", it->second.key);
        handlers_.erase(it);
        return;
      }
      key = it->second.key;
      twin = it->second.twin;
      ours = it->second.lost.empty() && gone_.empty();
      if (gone_.empty()) half = it->second.half;
      const bool in_mode = !it->second.hold;
      handlers_.erase(it);
      if (in_mode) {
        l.unlock();
        if (ours) drop_from_mode(key);
        return;
      }
    }
    if (!half.empty()) (void)run(half);
    // A key whose binding is no longer the program's (another took it over, a reload left it
    // to the user's configuration) is left as it is.
    if (!ours) return record();
    // (A release binding of the key that is not the program's twin is the user's.)
    (void)run(fmt::format("unbindsym {}", key));
    if (twin) (void)run(fmt::format("unbindsym --release {}", key));
    // Its binding in the program's mode too (the key is up: sway repeats neither).
    bool in_mode = false;
    {
      std::lock_guard l(handlers_mu_);
      in_mode = std::exchange(mode_made_, false);
    }
    if (in_mode) (void)run(fmt::format("mode \"{}\" unbindsym {}", kMode, key));
    record();
  }

  std::string lost(std::string_view id) const {
    std::lock_guard l(handlers_mu_);
    if (!gone_.empty()) return gone_;
    for (const auto& [tag, h] : handlers_)
      if (!h.lost.empty() && (id.empty() || h.id == id)) return h.lost;
    // A binding sway refused is not held either.
    for (const auto& [failed_id, why] : failed_)
      if (id.empty() || failed_id == id) return why;
    return {};
  }

  std::string note() const {
    std::lock_guard l(handlers_mu_);
    return !note_.first.empty() && clock_->now() - note_.second < kNoteLife ? note_.first : std::string();
  }

  bool lost_to_user(std::string_view id) const {
    std::lock_guard l(handlers_mu_);
    if (!gone_.empty()) return false;
    for (const auto& [tag, h] : handlers_)
      if (!h.lost.empty() && h.to_user && (id.empty() || h.id == id)) return true;
    return false;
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
    again_.push_back({window, clock_->now() + milliseconds(150)});
    return now;
  }

 private:
  enum class Ended : std::uint8_t { No, Repeating, Unheld };
  // What a press's early repeat would show: the hold before was cut short (a late repeat), or
  // sway's repeat delay differs from the configuration's.
  enum class Train : std::uint8_t { Interval, Delay };
  // An event that came about sway's repeat delay after an earlier event of the key, while the key
  // was told up: a new press at `event`, or sway's first repeat of a press at `press` (the press
  // came just after a release, when sway's event for it was taken for a repeat of that hold; or
  // its first repeat came later than the delay and the press was told unheld). A repeat by `due`
  // tells the second.
  struct Pending {
    Clock::time_point event, press, due;
  };
  struct Held {
    std::string id, key;
    DesktopKeyHandler handler;
    bool hold = false;  // a key held to talk (its release matters), else its presses alone
    bool twin = false;  // made with a release twin (sway's key repeat is off)
    bool down = false;
    bool repeated = false;  // sway repeated the press of this hold
    bool doubtful = false;  // the last repeat may have been a new press (RepeatTiming::doubtful)
    double doubtful_gap = 0;  // its gap after the repeat before, in ms
    bool provisional = false;  // pressed at a doubtful repeat: released when no repeat confirms it
    Clock::time_point down_at{}, due{};  // the press; when the release or a repeat is due at the latest
    Clock::time_point last{};             // the last event of the key: its press or a repeat
    Ended ended = Ended::No;              // how the last hold ended, while the key is up
    Clock::time_point ended_at{};         // and when that was told
    // While the press is not repeated yet: the event before it, when this press may have been
    // sway's repeat of the hold before after all (a repeat follows at once).
    std::optional<Clock::time_point> train_of;
    Train train_kind = Train::Delay;
    std::pair<std::optional<Clock::time_point>, Train> next{};  // what the next press may be
    // An event of the key while it is up whose meaning the next one tells (RepeatTiming): nothing
    // is told of it until then.
    std::optional<Pending> pending;
    // A possible press told (KeyEdge::Possible) whose meaning is not known yet: when it may have
    // been, and when it is withdrawn unless a press is told by then.
    std::optional<Clock::time_point> possible;
    Clock::time_point possible_until{};
    std::string lost;                     // why sway no longer holds the program's binding
    bool to_user = false;                 // lost to a binding of the user's
    std::string half;                     // the unbind of the half still the program's, once safe
  };
  // An edge to tell, and when what it tells happened.
  struct Edge {
    KeyEdge edge;
    Clock::time_point at;
  };
  using Calls = std::vector<std::pair<DesktopKeyHandler, Edge>>;

  SwayKeys() = default;

  // The loaded configuration's facts, kept for the bindings to come.
  std::expected<void, std::string> read_facts() {
    auto answer = ask(kGetConfig, "");
    if (!answer) return std::unexpected("sway did not tell its configuration: " + answer.error());
    auto text = sway::read_config_text(*answer);
    if (!text) return std::unexpected(std::string("sway answered something that is not its configuration"));
    auto facts = sway::read_config_facts(*text);
    if (facts.unexpanded > 0)
      spdlog::warn("[Platform] sway's configuration has {} line(s) whose variables expand past {} KiB: those lines are "
                   "skipped when the program reads which keys the configuration binds",
                   facts.unexpanded, sway::kExpandedLimit / 1024);
    if (facts.unset > 0)
      spdlog::warn("[Platform] sway's configuration sets more variables than the program reads (at most {}, {} KiB in "
                   "all): {} `set` line(s) skipped when the program reads which keys the configuration binds",
                   sway::kVariableLimit, sway::kVariablesSizeLimit / 1024, facts.unset);
    std::lock_guard l(handlers_mu_);
    facts_ = std::move(facts);
    timing_.configure(facts_.repeat_delay_ms, facts_.repeat_rate);
    return {};
  }

  // Why the program leaves `key` alone: the user's configuration binds it.
  std::optional<std::string> user_binding(const std::string& key) {
    std::lock_guard l(handlers_mu_);
    if (!sway::user_binds(facts_, key, program_key_code(key))) return std::nullopt;
    return fmt::format("the user's sway configuration binds {}: the program leaves that key to it", key);
  }

  // Makes the binding of the handler `tag` (see the top of the file for its forms).
  std::expected<void, std::string> make(const std::string& tag) {
    std::string key;
    bool twin = false;
    bool hold = false;
    {
      std::lock_guard l(handlers_mu_);
      auto it = handlers_.find(tag);
      if (it == handlers_.end()) return {};
      key = it->second.key;
      hold = it->second.hold;
      twin = hold && !repeats();
      it->second.twin = twin;
    }
    if (!hold) return make_in_mode(tag, key);
    if (twin && !twin_told_.exchange(true))
      spdlog::warn("[Platform] sway's key repeat is off here: the release of {} is learnt from a release binding, which "
                   "sway 1.7 may run after a reload freed it when the reload comes while the key is held",
                   key);
    auto down = run(fmt::format("bindsym {} nop {} down", key, tag));
    auto up = down && twin ? run(fmt::format("bindsym --release {} nop {} up", key, tag)) : down;
    if (up) return {};
    (void)run(fmt::format("unbindsym {}", key));
    if (down && twin) (void)run(fmt::format("unbindsym --release {}", key));
    return up;
  }

  // Whether a key bound in the program's mode is still bound; under handlers_mu_.
  bool has_mode_keys_locked() const {
    return std::any_of(handlers_.begin(), handlers_.end(), [](const auto& t) { return !t.second.hold && t.second.lost.empty(); });
  }

  // The name of the mode sway is in, when it tells it.
  std::optional<std::string> current_mode() {
    auto answer = ask(kGetBindingState, "");
    if (!answer) return std::nullopt;
    return sway::read_mode_name(*answer);
  }

  // A key taken while a recording runs, bound in the program's own mode, which sway is then put
  // in: the user's bindings of the key in their modes (a `bindsym Escape …` at run time, which
  // sway lists nowhere) stay as they are. The binding leaves the mode itself (the mode sway was
  // in before), so that a program that ended meanwhile leaves no one stuck there; the keys held
  // to talk are bound in the mode too, so that they work while it is on.
  std::expected<void, std::string> make_in_mode(const std::string& tag, const std::string& key) {
    std::vector<std::pair<std::string, std::string>> holds;
    bool enter = false;
    std::string back;
    {
      std::lock_guard l(handlers_mu_);
      enter = !in_mode_;
      if (!mode_made_)
        for (const auto& [t, h] : handlers_)
          if (h.hold && h.lost.empty()) holds.push_back({t, h.key});
    }
    if (enter) {
      auto now = current_mode();
      // Only a plain name goes into the command that leaves the mode.
      const bool plain = now && !now->empty() && now->size() <= 64 && *now != kMode &&
                         std::all_of(now->begin(), now->end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                         });
      back = plain ? *now : "default";
      std::lock_guard l(handlers_mu_);
      back_to_ = back;
    } else {
      std::lock_guard l(handlers_mu_);
      back = back_to_;
    }
    for (const auto& [t, k] : holds) {
      auto made = run(fmt::format("mode \"{}\" bindsym {} nop {} down", kMode, k, t));
      if (!made) return made;
    }
    {
      std::lock_guard l(handlers_mu_);
      mode_made_ = true;
    }
    auto made = run(fmt::format("mode \"{}\" bindsym --no-repeat {} mode \"{}\"", kMode, key, back));
    if (!made) return made;
    if (enter) {
      if (auto entered = run(fmt::format("mode \"{}\"", kMode)); !entered) {
        (void)run(fmt::format("mode \"{}\" unbindsym {}", kMode, key));
        return entered;
      }
      std::lock_guard l(handlers_mu_);
      in_mode_ = true;
    }
    // Dropped meanwhile (a recording that ended during a reload): out of the mode again.
    bool dropped = false;
    {
      std::lock_guard l(handlers_mu_);
      dropped = handlers_.find(tag) == handlers_.end();
    }
    if (dropped) drop_from_mode(key);
    return {};
  }

  // A key of the program's mode dropped: out of the mode, which sway leaves with the last one.
  void drop_from_mode(const std::string& key) {
    (void)run(fmt::format("mode \"{}\" unbindsym {}", kMode, key));
    std::string back;
    {
      std::lock_guard l(handlers_mu_);
      if (!in_mode_ || has_mode_keys_locked()) return;
      in_mode_ = false;
      back = back_to_;
    }
    // Unless the mode was left already (the key itself leaves it, and so may the user).
    if (current_mode() == std::optional<std::string>(kMode)) (void)run(fmt::format("mode \"{}\"", back));
  }

  // A binding of the program's mode ran (it left the mode): its handler, by its key.
  bool mode_key_ran(const std::string& combo, Calls& calls) {
    if (!in_mode_) return false;
    for (auto& [tag, h] : handlers_) {
      if (h.hold || !h.lost.empty() || sway::normal_combo(h.key) != combo) continue;
      for (auto& [t, other] : handlers_) {
        if (other.pending) press(other, calls, other.pending->event);
        withdraw(other, calls, clock_->now());
        if (other.down) break_hold(other, calls);
      }
      calls.push_back({h.handler, {KeyEdge::Pressed, clock_->now()}});
      return true;
    }
    return false;
  }

  // What removes the bindings of `key`, a key of the program's own set, in every form a run of the
  // program may have left them (earlier versions bound a release twin too).
  static std::vector<std::string> unbind_commands(const std::string& key) {
    return {fmt::format("unbindsym {}", key), fmt::format("unbindsym --release {}", key)};
  }

  // The bindings an earlier run on this sway left (it ended without dropping them). sway tells
  // the command a key is bound to at run time only when that binding runs: the key may have
  // been bound again since (by the user, at run time), so nothing is unbound here. A binding
  // still the ended run's (its command `nop pelzan-PID-…`) is removed when it next runs, once
  // its key is up, and a binding this run makes of the key replaces it.
  void remove_leftovers() {
    if (record_file_.empty()) return;
    std::lock_guard l(record_mu_);
    std::vector<BindingRecord::Line> kept;
    for (auto& line : BindingRecord::read(record_file_)) {
      if (BindingRecord::running(line.pid) || line.socket != socket_) {
        if (line.pid != ::getpid()) kept.push_back(std::move(line));
        continue;
      }
      if (user_binding(line.key)) continue;
      spdlog::info("[Platform] sway: an earlier run of the program that ended left {} bound; that binding is removed "
                   "when it next runs, if it is still that run's",
                   line.key);
    }
    others_ = std::move(kept);
    record_locked();
  }

  // The record with this run's keys as they are now; under record_mu_.
  void record_locked() {
    if (record_file_.empty()) return;
    std::vector<BindingRecord::Line> lines = others_;
    {
      std::lock_guard l(handlers_mu_);
      for (const auto& [tag, h] : handlers_)
        if (h.hold && h.lost.empty() && gone_.empty()) lines.push_back({static_cast<long>(::getpid()), socket_, h.key, tag_});
    }
    if (auto written = BindingRecord::write(record_file_, lines); !written)
      spdlog::warn("[Platform] sway: the record of the program's bindings cannot be written in {}: {}", record_file_,
                   std::strerror(written.error()));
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
      const auto now = clock_->now();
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

  // A held key is no longer held on its own; under handlers_mu_. A hold sway repeated ends as a
  // release (the key came up, or a key went down after it had been held alone that long), one
  // it never repeated as a chord.
  void end_hold(Held& h, Calls& calls) {
    calls.push_back({h.handler, {h.repeated ? KeyEdge::Released : KeyEdge::Broken, clock_->now()}});
    h.pending.reset();
    h.ended = Ended::No;
    h.down = false;
    h.repeated = false;
  }
  // A held key that sway's repeat, by its timing, shows up (RepeatTiming): a hold it repeated is
  // released; a press it never repeated was let go or used with another key before sway could
  // tell (unheld), unless that press was only a doubtful repeat: then it was likely no press at
  // all, and its hold ends as released (a dictation of what little it heard, never a cancel,
  // which would reach the dictation before it).
  // `when`: the time its repeat (or its first) was due. A released key came up after its last
  // event and before its next repeat would have come: the release is told at that repeat's time.
  void let_go(Held& h, Calls& calls, Clock::time_point when) {
    if (!h.repeated && h.provisional)
      spdlog::info("[Platform] sway: no repeat followed the late one of {}: it was no new press, and ends as released", h.key);
    const bool released = h.repeated || h.provisional;
    // (A doubtful last repeat, a press after all, is told as one: the hold came up before it.)
    const auto last = h.repeated && h.doubtful ? h.last - as_duration(h.doubtful_gap) : h.last;
    const auto up = released ? std::min(when, last + as_duration(timing_.interval())) : when;
    calls.push_back({h.handler, {released ? KeyEdge::Released : KeyEdge::Unheld, up}});
    h.ended = h.repeated ? Ended::Repeating : h.provisional ? Ended::No : Ended::Unheld;
    h.ended_at = when;
    h.down = false;
    h.repeated = false;
  }
  static double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }
  static Clock::duration as_duration(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }
  void break_hold(Held& h, Calls& calls) {
    h.down = false;
    h.repeated = false;
    h.pending.reset();
    calls.push_back({h.handler, {KeyEdge::Broken, clock_->now()}});
  }

  // A press of `h` at `at` (its event, or the earlier event a later one showed to have been it).
  void press(Held& h, Calls& calls, Clock::time_point at) {
    calls.push_back({h.handler, {KeyEdge::Pressed, at}});
    const auto next = std::exchange(h.next, {});
    h.pending.reset();
    h.possible.reset();  // (the press tells what it was: from `at`)
    h.ended = Ended::No;
    if (!h.hold) return;
    h.down = true;
    h.repeated = false;
    h.doubtful = false;
    h.provisional = false;
    h.down_at = at;
    h.last = at;
    h.train_of = next.first;
    h.train_kind = next.second;
    h.due = at + as_duration(timing_.delay() + timing_.delay_margin());
  }

  // A press of `h` may have been at `at`, which sway's next events tell by `until` (see the top of
  // RepeatTiming): told at once as possible, so that what is said from then on can be kept until
  // it is known. One already told and not yet known, earlier than or at `at`, stands for both.
  void possible_press(Held& h, Calls& calls, Clock::time_point at, Clock::time_point until) {
    if (!h.hold || h.twin) return;
    if (h.possible) {
      h.possible_until = std::max(h.possible_until, until);
      return;
    }
    h.possible = at;
    h.possible_until = until;
    calls.push_back({h.handler, {KeyEdge::Possible, at}});
  }
  // No press came of the possible one (told at `when`).
  void withdraw(Held& h, Calls& calls, Clock::time_point when) {
    if (!h.possible) return;
    h.possible.reset();
    calls.push_back({h.handler, {KeyEdge::Withdrawn, when}});
  }

  // The pending event of `h` was sway's first repeat of its press, shown so by the repeat `now`
  // that followed it at once: a hold from that press.
  void held_from_pending(Held& h, const Pending& p, Clock::time_point now, Calls& calls) {
    const double delay = ms_between(p.press, p.event);
    spdlog::info("[Platform] sway's repeat of {} shows a press {:.0f} ms before it: held from that press", h.key, delay);
    delay_observed(h.key, delay);
    if (!read_late_) timing_.interval_seen(ms_between(p.event, now));
    press(h, calls, p.press);
    h.repeated = true;
    h.last = now;
    h.due = now + as_duration(timing_.interval() + timing_.margin());
  }

  // The time sway took from a press to its first repeat, `delay` ms, where it was not the one
  // waited for: one odd timing (a late event, a press let go and pressed again) teaches nothing;
  // one that a later press's first repeat shows again (sway's delay is not the configuration's:
  // an included file, a change at run time) is waited for from then on. A delay under
  // kShortestDelay is never taken for sway's.
  void delay_observed(const std::string& key, double delay) {
    if (read_late_) return;  // (read late: no measure of sway's)
    if (std::abs(delay - timing_.delay()) <= timing_.delay_margin()) {
      timing_.delay_seen(delay);
      odd_delay_.reset();
      return;
    }
    if (delay < kShortestDelay) {
      spdlog::warn("[Platform] sway repeated {} {:.0f} ms after a press: too soon for its key repeat's delay; not learnt",
                   key, delay);
      return;
    }
    if (!odd_delay_ || std::abs(delay - *odd_delay_) > std::max(timing_.delay_margin(), 0.1 * delay)) {
      spdlog::info("[Platform] sway repeated {} {:.0f} ms after its press, not after its delay of {:.0f} ms: holds are "
                   "told by that delay once sway repeats after it again",
                   key, delay, timing_.delay());
      odd_delay_ = delay;
      return;
    }
    // (The later of the two: a hold is never told unheld before sway's repeat could come.)
    const double learnt = std::max(delay, *odd_delay_);
    odd_delay_.reset();
    timing_.learn_delay(static_cast<int>(std::clamp(learnt, kShortestDelay, 60'000.0)));
    facts_.repeat_delay_ms = static_cast<int>(timing_.delay());
    spdlog::warn("[Platform] sway repeated {} held alone after {} ms twice: its key repeat's delay differs here from its "
                 "configuration's; holds are told by that delay from now on",
                 key, facts_.repeat_delay_ms);
  }

  // A binding of a run that has ended ran: removed once its key is up (sway may be repeating it).
  void leftover_seen(const std::string& combo, const std::string& edge) {
    const auto now = clock_->now();
    leftovers_[combo] = edge == "up" ? now : now + milliseconds(facts_.repeat_delay_ms) + kLeftoverMargin;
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
      if (e->command == fmt::format("mode \"{}\"", back_to_) && mode_key_ran(combo, calls)) {
        in_mode_ = false;  // the key left the mode
        return;
      }
      // Another binding of one of the program's keys: made after the program's (a user's
      // `bindsym` at run time), it took that key over.
      for (auto& [tag, h] : handlers_) {
        // (The keys of the program's mode are bound nowhere the user's bindings are.)
        if (!h.hold || e->symbol.empty() || sway::normal_combo(h.key) != combo || !h.lost.empty()) continue;
        h.lost = fmt::format("another binding of {} took the key over from the program", h.key);
        h.to_user = true;
        spdlog::warn("[Platform] sway: {}", h.lost);
        if (h.twin) {
          // It ran at the key's release while the key was down for the program (it replaced the
          // program's release binding), else at its press: the program's press half goes at
          // once (the key is up); its release half, which sway may be holding for the key still
          // down, once it ran or at the drop.
          if (h.down) halves_.push_back("unbindsym " + h.key);
          else h.half = "unbindsym --release " + h.key;
        }
        changed_ = true;
      }
      // Another binding ran: a key went down beside any held one (a pending event was a press).
      for (auto& [tag, h] : handlers_) {
        if (h.pending) press(h, calls, h.pending->event);
        withdraw(h, calls, clock_->now());
        if (h.down) end_hold(h, calls);
      }
      // A binding of a run that has ended: a leftover.
      if (ours && !e->symbol.empty() && ours->first.rfind(tag_ + "-", 0) != 0) {
        const long pid = std::strtol(ours->first.c_str() + std::strlen("pelzan-"), nullptr, 10);
        if (pid > 0 && !BindingRecord::running(pid) && program_key_code(combo)) leftover_seen(combo, ours->second);
      }
      return;
    }
    Held& h = it->second;
    const auto now = clock_->now();
    if (ours->second == "up") {
      if (!h.half.empty()) halves_.push_back(std::exchange(h.half, {}));
      if (!h.down) return;
      h.down = false;
      h.repeated = false;
      calls.push_back({h.handler, {KeyEdge::Released, now}});
      return;
    }
    if (!h.twin && repeats()) {
      if (repeat_seen(h, now, calls)) return;
    } else if (h.down) {
      // Pressed again: the release of the hold before was lost.
      break_hold(h, calls);
    }
    // Another of this program's keys going down is a key beside a held one.
    for (auto& [tag, other] : handlers_) {
      if (&other == &h) continue;
      if (other.pending) press(other, calls, other.pending->event);
      withdraw(other, calls, now);
      if (other.down) break_hold(other, calls);
    }
    press(h, calls, now);
  }

  // One binding event of a key held to talk while sway repeats keys (see RepeatTiming): true when
  // it was a repeat of the hold under way; else the hold before has been ended as what it was,
  // and the event is a new press, which `press` then tells (with what it may be set in `next`).
  bool repeat_seen(Held& h, Clock::time_point now, Calls& calls) {
    // The time the event is judged at: when it was read, or, read late, the earliest it may have
    // come (a repeat the reader came late to is no new press).
    const auto seen = read_late_ ? std::min(now, *read_late_) : now;
    if (h.pending) {
      const Pending p = *std::exchange(h.pending, std::nullopt);
      if (seen <= p.due) {
        held_from_pending(h, p, now, calls);
        return true;
      }
      // No repeat followed it in time (the reader woke late): it was a new press.
      press(h, calls, p.event);
    }
    const double interval = timing_.interval(), margin = timing_.margin();
    const double since_last = ms_between(h.last, seen);
    if (h.down && h.repeated) {
      if (since_last <= interval + margin) {
        // A doubtful gap is the repeat's own only once another repeat follows it: until then it
        // stays out of the jitter measured. (A gap read late is not the repeat's: it is left out.)
        if (h.doubtful) timing_.interval_seen(h.doubtful_gap);
        h.doubtful = !read_late_ && timing_.doubtful(since_last);
        if (h.doubtful) h.doubtful_gap = since_last;
        else if (!read_late_) timing_.interval_seen(since_last);
        h.last = now;
        h.due = now + as_duration(interval + margin);
        return true;
      }
      // Later than a repeat (the reader came late to the repeat's end): the key was let go after
      // the last one, and this event is what follows a release.
      let_go(h, calls, h.due);
    } else if (h.down) {
      const double since_press = ms_between(h.down_at, seen);
      if (h.train_of && since_press <= interval + margin) {
        // The press told was sway repeating the hold before after all: a repeat later than the
        // margin (that hold was cut short), or a first repeat sooner than the configuration's
        // delay.
        const double gap = ms_between(*h.train_of, h.down_at);
        if (h.train_kind == Train::Delay) {
          delay_observed(h.key, gap);
        } else {
          timing_.interval_seen(gap);
          spdlog::warn("[Platform] sway's repeat of {} came {:.0f} ms after the one before, later than its end was told: "
                       "the margin grows",
                       h.key, gap);
        }
        h.train_of.reset();
        h.repeated = true;
        h.last = now;
        h.due = now + as_duration(interval + margin);
        return true;
      }
      if (since_press >= timing_.delay() - timing_.delay_margin()) {
        // The press's first repeat: held alone.
        delay_observed(h.key, since_press);
        h.train_of.reset();
        h.repeated = true;
        h.doubtful = false;
        h.last = now;
        h.due = now + as_duration(interval + margin);
        return true;
      }
      // Before the repeat's delay: the press before was let go (or used with another key)
      // before sway could tell; this is a new one (or, if a repeat follows at once, that press
      // was held and sway repeats sooner than its configuration says).
      const auto before = h.down_at;
      let_go(h, calls, now);
      h.next = {before, Train::Delay};
      return false;
    }
    // The key was told up.
    const double delay = timing_.delay(), delay_margin = timing_.delay_margin();
    if (h.ended == Ended::Repeating) {
      if (since_last <= interval + 3 * margin && since_last < delay - delay_margin) {
        // A repeat later than the margin, or a new press just after the release: a repeat that
        // follows at once tells the first.
        h.next = {h.last, Train::Interval};
      } else if (std::abs(since_last - delay) <= delay_margin) {
        // About the delay after the hold's last event: a new press (a pause of about the delay
        // after the release), or sway's first repeat of a press at that event (pressed again
        // just after the release, in the repeat's stride). The next event tells.
        h.pending = Pending{now, h.last, now + as_duration(interval + margin)};
        h.ended = Ended::No;
        possible_press(h, calls, h.pending->press, h.pending->due);
        return true;
      }
    } else if (h.ended == Ended::Unheld && ms_between(h.down_at, seen) <= delay + kLateFirstRepeat.count()) {
      // After a press told unheld: a new press, or sway's first repeat of that press, later than
      // its delay and the margin. The next event tells.
      h.pending = Pending{now, h.down_at, now + as_duration(interval + margin)};
      h.ended = Ended::No;
      possible_press(h, calls, h.pending->press, h.pending->due);
      return true;
    }
    return false;
  }

  // sway reloaded its configuration, which drops every binding made through the socket: the
  // program's are made again, where the configuration now read leaves their keys free. A hold
  // under way ends: the reload stopped sway's key repeat and sway tells nothing more of it.
  void on_reload(Calls& calls) {
    spdlog::info("[Platform] sway reloaded its configuration: the program binds its keys again");
    std::vector<std::string> tags;
    {
      std::lock_guard l(handlers_mu_);
      // The reload put sway back in its default mode and dropped the program's mode with it.
      in_mode_ = false;
      mode_made_ = false;
      const auto now = clock_->now();
      for (auto& [tag, h] : handlers_) {
        // An event whose meaning waited for sway's next repeat gets none (sway stopped it): a press,
        // which the reload ends as any other.
        if (h.pending) press(h, calls, h.pending->event);
        // (sway stopped its repeat: a press hidden in the last event can be shown no more.)
        withdraw(h, calls, now);
        if (h.down) {
          spdlog::warn("[Platform] sway reloaded its configuration while {} was held: sway tells nothing more of that "
                       "hold, which ends here as if released",
                       h.key);
          h.down = false;
          h.repeated = false;
          calls.push_back({h.handler, {KeyEdge::Released, now}});
          if (h.hold) {
            note_ = {"hold-ended-by-reload", now};
            changed_ = true;
          }
        } else if (h.hold && !h.twin && h.ended == Ended::Repeating && now - h.ended_at < kReloadStop) {
          // sway stopped its repeat as the reload began and tells of the reload once it is done:
          // the hold it ended there was already told released, for want of the repeat.
          spdlog::warn("[Platform] sway reloaded its configuration while {} was held: sway's repeat of it stopped at the "
                       "reload, and the hold ended there as if released",
                       h.key);
          h.ended = Ended::No;
          note_ = {"hold-ended-by-reload", now};
          changed_ = true;
        }
        tags.push_back(tag);
      }
    }
    auto facts = read_facts();
    for (const auto& tag : tags) {
      std::string key;
      {
        std::lock_guard l(handlers_mu_);
        auto it = handlers_.find(tag);
        if (it == handlers_.end()) continue;
        key = it->second.key;
        it->second.half.clear();
      }
      std::string why;
      bool to_user = false;
      if (!facts) {
        why = facts.error();
      } else if (auto theirs = user_binding(key)) {
        why = *theirs;
        to_user = true;
      } else if (auto made = make(tag); !made) {
        why = "sway did not bind " + key + " again: " + made.error();
      }
      std::lock_guard l(handlers_mu_);
      auto it = handlers_.find(tag);
      if (it == handlers_.end()) continue;
      if (why != it->second.lost) {
        changed_ = true;
        if (why.empty() && !it->second.lost.empty())
          spdlog::info("[Platform] sway's reload left {} free: the program binds it again", key);
      }
      it->second.lost = why;
      it->second.to_user = to_user;
      if (!why.empty()) spdlog::warn("[Platform] sway's reload: {}", why);
    }
  }

  void tell(Calls& calls) {
    for (auto& [handler, edge] : calls)
      if (handler) handler(edge.edge, edge.at);
    calls.clear();
    std::vector<std::string> leftovers, halves;
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard l(handlers_mu_);
      const auto now = clock_->now();
      for (auto it = leftovers_.begin(); it != leftovers_.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        leftovers.push_back(it->first);
        it = leftovers_.erase(it);
      }
      halves.swap(halves_);
      if (changed_) watchers = watchers_;
      if (changed_ && watchers.empty()) watchers.push_back([] {});  // the record is written all the same
      changed_ = false;
    }
    for (const auto& combo : leftovers) {
      spdlog::info("[Platform] sway: removing the binding of {} another run of the program left", combo);
      for (const auto& command : unbind_commands(combo)) (void)run(command);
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
      const auto now = clock_->now();
      for (auto& [tag, h] : handlers_) {
        withdraw(h, calls, now);
        if (h.down) end_hold(h, calls);
      }
      changed_ = true;
    }
    tell(calls);
  }

  // When the event reader must look again: a move asked again, a held key's repeat or release,
  // a pending event's repeat, a leftover's key up.
  std::optional<Clock::time_point> next_due() {
    std::optional<Clock::time_point> next;
    auto sooner = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    {
      std::lock_guard l(places_mu_);
      for (const auto& [window, when] : again_) sooner(when);
    }
    std::lock_guard l(handlers_mu_);
    for (const auto& [tag, h] : handlers_) {
      if (h.down && !h.twin) sooner(h.due);
      if (h.pending) sooner(h.pending->due);
      if (h.possible) sooner(h.possible_until);
    }
    for (const auto& [combo, when] : leftovers_) sooner(when);
    return next;
  }

  // Held keys sway no longer repeats: released, or part of a chord when sway never repeated them;
  // pending events no repeat followed: new presses. Each is told as of the time it was due.
  void check_holds(Calls& calls) {
    std::lock_guard l(handlers_mu_);
    const auto now = clock_->now();
    for (auto& [tag, h] : handlers_) {
      if (h.pending && now >= h.pending->due) press(h, calls, h.pending->event);
      if (h.possible && !h.pending && !h.down && now >= h.possible_until) withdraw(h, calls, h.possible_until);
      if (h.down && !h.twin && now >= h.due) {
        const bool doubtful = h.repeated && h.doubtful;
        const bool repeated = h.repeated;
        const auto at = h.last;
        let_go(h, calls, h.due);
        if (!doubtful) {
          // Its last event may have been a new press just after the release, in the repeat's
          // stride (sway's event for it looked like one more repeat): possible until sway's first
          // repeat of it would have come.
          if (repeated)
            possible_press(h, calls, at, at + as_duration(timing_.delay() + timing_.delay_margin()));
          continue;
        }
        // Its last repeat came late enough to be a new press just after the release: a press
        // from there, which sway's repeat after its delay confirms (else nothing is told of it).
        spdlog::info("[Platform] sway: the last repeat of {} came {:.0f} ms after the one before, later than its repeats "
                     "came; taken for a new press until its repeat tells",
                     h.key, h.doubtful_gap);
        press(h, calls, at);
        h.provisional = true;
      }
    }
  }

  void read_events() {
    Calls calls;
    for (;;) {
      pollfd p[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const auto due = next_due();
      const int n = clock_->wait(p, 2, due);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents) return;  // woken to end
      // Woken past the time it waited for, with an event to read: the reader came late (a busy
      // machine), and the event may have come any time before it was read, by that time too.
      const auto woke = clock_->now();
      read_late_ = n > 0 && due && woke > *due ? due : std::nullopt;
      if (read_late_)
        spdlog::debug("[Platform] sway: the reader came {} ms late to its events",
                      std::chrono::duration_cast<milliseconds>(woke - *due).count());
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

  std::shared_ptr<SteadyClock> clock_;  // what the decisions by time read
  std::string socket_;
  std::string record_file_;  // empty: no record kept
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
  RepeatTiming timing_;  // sway's key repeat as seen
  std::optional<double> odd_delay_;  // a first repeat's delay, in ms, not the one waited for
  std::map<std::string, Held> handlers_;
  std::map<std::string, std::string> failed_;  // why sway refused the last binding of an id
  std::pair<std::string, Clock::time_point> note_;  // what the user is told once, and when it happened
  std::string gone_;  // why sway's IPC is no longer read
  std::vector<std::function<void()>> watchers_;
  std::map<std::string, Clock::time_point> leftovers_;  // keys another run's bindings ran on, and when they are up
  std::vector<std::string> halves_;     // the unbinds of the program's halves of keys taken over
  bool changed_ = false;
  bool in_mode_ = false;    // sway is in the program's mode
  bool mode_made_ = false;  // the keys held to talk are bound in the program's mode
  std::string back_to_ = "default";  // the mode sway was in before the program's
  std::atomic<bool> twin_told_{false};
  int skips_ = 0;  // the reader's thread only
  // The reader's thread only: what its event reads were late for (see read_events).
  std::optional<Clock::time_point> read_late_;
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
  bool lost_to_user(std::string_view id) const override { return keys_->lost_to_user(id); }
  std::string note() const override { return keys_->note(); }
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
                                                                       std::optional<std::uint32_t> account,
                                                                       std::optional<std::string> record_dir,
                                                                       std::shared_ptr<SteadyClock> clock) {
  if (!record_dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    record_dir = runtime && runtime[0] == '/' ? runtime : "";
  }
  auto keys = SwayKeys::open(socket, account ? static_cast<uid_t>(*account) : ::geteuid(), *record_dir, std::move(clock));
  if (!keys) return std::unexpected(keys.error());
  return std::make_unique<SwayDesktopKeys>(std::move(*keys));
}

}  // namespace pelzan::platform::wayland
