// sway's IPC as the program reads it, against a socket of the test's own that speaks sway's
// framing: a socket held by another account is refused, and every malformed answer or event of
// the tables is refused or skipped with the program running on (a frame it cannot read ends the
// use of sway's IPC, told by `lost`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/testing/x_session.hpp"
#include "wayland/sway_messages.hpp"
#include "wayland/parts.hpp"
#include "platform/wayland/driven_clock.hpp"
#include "platform/wayland/key_edges.hpp"

namespace pelzan::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

constexpr std::uint32_t kRunCommand = 0, kSubscribe = 2, kGetTree = 4, kGetConfig = 9, kGetBindingState = 12, kBindingEvent = 0x80000005,
                        kWindowEvent = 0x80000003, kWorkspaceEvent = 0x80000000;

std::string frame(std::uint32_t type, std::string_view payload, std::optional<std::uint32_t> length = {}) {
  std::string f = "i3-ipc";
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  f.append(reinterpret_cast<const char*>(&n), 4);
  f.append(reinterpret_cast<const char*>(&type), 4);
  return f.append(payload);
}

bool read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A sway of the test's own: answers the program's requests as told, records its commands and
// sends events (or any bytes) to the connection that subscribed.
class FakeSway {
 public:
  FakeSway() {
    char tmpl[] = "/tmp/pelzan-fake-sway-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "ipc.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~FakeSway() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

  // The raw bytes of the next answers to RUN_COMMAND (then `[{"success":true}]`).
  void answer_commands_with(std::string bytes) {
    std::lock_guard l(mu_);
    command_answers_.push_back(std::move(bytes));
  }
  std::string tree = "{}";
  std::string mode = "default";
  std::string config = R"({"config": ""})";

  std::vector<std::string> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  // The command of the last binding made ("nop pelzan-…-N") without its edge.
  std::string bound_tag() {
    std::lock_guard l(mu_);
    for (auto it = commands_.rbegin(); it != commands_.rend(); ++it)
      if (auto at = it->find("nop "); at != std::string::npos && it->ends_with(" down"))
        return it->substr(at, it->size() - at - 5);
    return {};
  }
  bool send_event(const std::string& bytes) {
    std::lock_guard l(mu_);
    return events_ >= 0 && ::send(events_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool subscribed() {
    std::lock_guard l(mu_);
    return events_ >= 0;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      char header[14];
      if (!read_all(fd, header, sizeof header)) break;
      std::uint32_t length = 0, type = 0;
      std::memcpy(&length, header + 6, 4);
      std::memcpy(&type, header + 10, 4);
      std::string payload(length, '\0');
      if (!read_all(fd, payload.data(), length)) break;
      std::string answer;
      {
        std::lock_guard l(mu_);
        if (type == kSubscribe) {
          events_ = fd;
          answer = frame(type, R"({"success": true})");
        } else if (type == kGetConfig) {
          answer = frame(type, config);
        } else if (type == kGetTree) {
          answer = frame(type, tree);
        } else if (type == kGetBindingState) {
          answer = frame(type, R"({"name": ")" + mode + R"("})");
        } else if (type == kRunCommand) {
          commands_.push_back(payload);
          // The leftovers' look at the start is answered as sway answers for no binding there.
          if (payload.starts_with("unbindsym") && command_answers_.empty()) {
            answer = frame(type, R"([{"success": false, "error": "Could not find binding"}])");
          } else if (command_answers_.empty()) {
            answer = frame(type, R"([{"success": true}])");
          } else {
            answer = std::move(command_answers_.front());
            command_answers_.pop_front();
          }
        }
      }
      if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    std::lock_guard l(mu_);
    if (events_ == fd) events_ = -1;
  }

  fs::path dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::deque<std::string> command_answers_;
  std::vector<std::string> commands_;
  int events_ = -1;
};

using testing::Edges;

const KeyCombo kRightCtrl{vk::RightCtrl, false, std::nullopt};

// The program keeps the record of its bindings in the runtime folder: the test's own, for the
// whole test program.
class PrivateRuntimeDir final : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelzan-sway-runtime-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};
[[maybe_unused]] const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

TEST(SwaySocketTest, ASocketHeldByAnotherAccountIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's socket needs root to make";
  char tmpl[] = "/tmp/pelzan-other-sway-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  ASSERT_EQ(::chmod(tmpl, 0777), 0);
  const std::string path = (dir / "ipc.sock").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other account's listener: it answers whatever it is asked, as sway would.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) ::_exit(2);
    for (;;) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) ::_exit(3);
      const std::string ok = frame(kSubscribe, R"({"success": true})");
      (void)!::write(c, ok.data(), ok.size());
    }
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }, 5s));
  auto keys = wayland::open_sway_keys(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), "sway's IPC socket is held by another account (uid 65534, not this user's 0): not used");
}

TEST(SwaySocketTest, MalformedAnswersRefuseTheRequestAndTheNextOneWorks) {
  FakeSway sway;
  auto keys = wayland::open_sway_keys(sway.path());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  struct Case {
    std::string name, answer, error;
  };
  const std::vector<Case> cases = {
      {"success is a number", frame(kRunCommand, R"([{"success": 1}])"), "sway refused the command"},
      {"error is a number", frame(kRunCommand, R"([{"success": false, "error": 5}])"), "sway refused the command"},
      {"sway's own error", frame(kRunCommand, R"([{"success": false, "error": "Invalid key"}])"), "Invalid key"},
      {"an object", frame(kRunCommand, R"({"success": true})"), "sway answered something that is not a command result"},
      {"an empty list", frame(kRunCommand, "[]"), "sway answered something that is not a command result"},
      {"not JSON", frame(kRunCommand, "[{\"success\": tr"), "sway answered something that is not a command result"},
      {"another request's answer", frame(kGetTree, R"([{"success": true}])"), "sway answered another request"},
      {"a huge payload", frame(kRunCommand, "", 2u << 20), "sway's answer: a message of 2097152 bytes, over the limit of 1 MiB"},
      {"not sway's framing", std::string("HTTP/1.1 200 OK\r\n\r\n"), "sway's answer: not sway's message framing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sway.answer_commands_with(c.answer);
    auto bound = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [](KeyEdge) {});
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), "sway did not bind Control_R: " + c.error);
    // The binding sway refused is told as not held (the session then names no sway binding).
    EXPECT_EQ((*keys)->lost("dictate"), "sway did not bind Control_R: " + c.error);
    auto again = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [](KeyEdge) {});
    EXPECT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ((*keys)->lost("dictate"), "");
  }
  // The focused window's process from trees of every shape: a number only where it is one.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> trees = {
      {R"({"nodes": [{"focused": true, "pid": 42}]})", 42},
      {R"({"nodes": [{"focused": true, "pid": "42"}]})", std::nullopt},
      {R"({"nodes": [{"focused": "yes", "pid": 42}]})", std::nullopt},
      {R"({"nodes": {"focused": true, "pid": 42}})", std::nullopt},
      {R"({"nodes": [{"focused": true, "pid": 99999999999}]})", std::nullopt},
      {R"({"focused": true, "pid": -1})", std::nullopt},
      {"[[[[[[[[", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& [tree, pid] : trees) {
    sway.tree = tree;
    EXPECT_EQ(wayland::sway_focused_pid(**keys), pid) << tree.substr(0, 60);
  }
}

// The sway listener on the stand-in socket and a clock the test drives (DrivenClock): the
// stand-in sends each event at a time of that clock, and the listener stamps it with that time.
// Each case runs at both of the clock's paces: stepping through every time the listener waits
// for, and jumping from event to event (a listener that wakes late, a long pause): what the
// listener tells, and the times its edges carry, are the same at both.
using testing::DrivenClock;
using Steady = std::chrono::steady_clock;
using V = std::vector<KeyEdge>;

struct Told {
  KeyEdge edge;
  Steady::time_point told;  // when the listener told it, on the test's clock
  Steady::time_point at;    // when it happened, as the listener tells it
};

std::string pace_name(const ::testing::TestParamInfo<DrivenClock::Pace>& info) {
  return info.param == DrivenClock::Pace::Stepped ? "Stepped" : "Jumping";
}

class ClockedSwayTest : public ::testing::TestWithParam<DrivenClock::Pace> {
 protected:
  void TearDown() override {
    if (clock_) clock_->release();
    binding_.reset();
    keys_.reset();
  }

  // Opens the listener on `config` and binds Right Ctrl (with `handler` when given).
  void open(std::string config, DesktopKeyHandler handler = {}) {
    clock_ = std::make_shared<DrivenClock>(GetParam());
    sway_.config = std::move(config);
    auto keys = wayland::open_sway_keys(sway_.path(), std::nullopt, std::nullopt, clock_);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    keys_ = std::move(*keys);
    ASSERT_TRUE(eventually([&] { return sway_.subscribed(); }, 5s));
    if (!handler)
      handler = [this](KeyEdge edge, Steady::time_point at) {
        std::lock_guard l(mu_);
        told_.push_back({edge, clock_->now(), at});
      };
    auto bound = keys_->bind("dictate", "Hold to dictate", kRightCtrl, std::move(handler));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    binding_ = std::move(*bound);
    tag_ = sway_.bound_tag();
    ASSERT_FALSE(tag_.empty());
    start_ = clock_->now() + 20ms;
  }

  std::string down() const {
    return frame(kBindingEvent, R"({"binding": {"command": ")" + tag_ + R"( down", "symbol": "Control_R"}})");
  }
  std::string up() const {
    return frame(kBindingEvent, R"({"binding": {"command": ")" + tag_ + R"( up", "symbol": "Control_R"}})");
  }
  // The stand-in sends `bytes` at `t` on the test's clock.
  void send_at(Steady::time_point t, const std::string& bytes) {
    clock_->advance_to(t);
    ASSERT_TRUE(sway_.send_event(bytes));
    clock_->settle();
  }
  // A press at `from`, held `held`: sway's repeats from `first` on (600 ms by default), every 40 ms
  // and the jitter. Answers the time of its last event.
  Steady::time_point hold(Steady::time_point from, std::chrono::milliseconds held, std::chrono::milliseconds first = 600ms,
                          double jitter = 4.0) {
    send_at(from, down());
    auto last = from;
    std::uniform_real_distribution<double> spread(-jitter, jitter);
    for (auto next = from + first; next < from + held;
         next += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double, std::milli>(40.0 + spread(random_)))) {
      send_at(next, down());
      last = next;
    }
    return last;
  }
  // What was told by now and `quiet` later (nothing more comes by then), taken away.
  std::vector<Told> settle(std::chrono::milliseconds quiet = 1500ms) {
    clock_->advance(quiet);
    std::lock_guard l(mu_);
    return std::exchange(told_, {});
  }
  static V kinds(const std::vector<Told>& t) {
    V out;
    for (const auto& e : t) out.push_back(e.edge);
    return out;
  }
  bool stepped() const { return GetParam() == DrivenClock::Pace::Stepped; }
  static long long ms(Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  FakeSway sway_;
  std::shared_ptr<DrivenClock> clock_;
  std::unique_ptr<DesktopKeys> keys_;
  std::unique_ptr<DesktopKeyBinding> binding_;
  std::string tag_;
  Steady::time_point start_;
  std::mt19937 random_{159};
  std::mutex mu_;
  std::vector<Told> told_;
};

using MalformedSwayEventsTest = ClockedSwayTest;
TEST_P(MalformedSwayEventsTest, AreSkippedAndTheBindingStillTellsItsKey) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": ""})"));
  const std::vector<std::pair<std::string, std::string>> events = {
      {"binding command a number", frame(kBindingEvent, R"({"change": "run", "binding": {"command": 5}})")},
      {"binding not an object", frame(kBindingEvent, R"({"change": "run", "binding": "nop"})")},
      {"binding missing", frame(kBindingEvent, R"({"change": "run"})")},
      {"binding mask of numbers", frame(kBindingEvent, R"({"binding": {"command": "nop x", "event_state_mask": [1, null]}})")},
      {"window change a number", frame(kWindowEvent, R"({"change": 7, "container": {"window": 3}})")},
      {"window id a string", frame(kWindowEvent, R"({"change": "new", "container": {"window": "3"}})")},
      {"window container a list", frame(kWindowEvent, R"({"change": "new", "container": []})")},
      {"workspace change a list", frame(kWorkspaceEvent, R"({"change": ["reload"]})")},
      {"not JSON", frame(kBindingEvent, "\x01\x02 not json")},
      {"a list", frame(kBindingEvent, "[1, 2, 3]")},
      {"empty", frame(kBindingEvent, "")},
      {"an unknown event", frame(0x80000077, R"({"change": "run"})")},
      {"a command edge of ours with another word", frame(kBindingEvent, R"({"binding": {"command": ")" + tag_ + R"( sideways"}})")},
  };
  auto t = start_;
  for (const auto& [name, bytes] : events) {
    SCOPED_TRACE(name);
    send_at(t, bytes);
    send_at(t + 1ms, down());
    send_at(t + 2ms, up());
    EXPECT_EQ(kinds(settle(10ms)), (V{KeyEdge::Pressed, KeyEdge::Released}));
    t = clock_->now() + 1ms;
  }
  EXPECT_EQ(keys_->lost(), "");

  // A held key that sway neither repeats nor releases (its configuration's repeat: sway's
  // 600 ms default) is told unheld; one held through the repeats is not.
  t = clock_->now() + 1ms;
  send_at(t, down());
  auto told = settle();
  EXPECT_EQ(kinds(told), (V{KeyEdge::Pressed, KeyEdge::Unheld}));
  if (told.size() == 2) {
    EXPECT_GE(told[1].at, t + 600ms);
  }
  t = clock_->now() + 1ms;
  hold(t, 550ms + 30 * 40ms + 1ms, 550ms, 0.0);
  send_at(clock_->now() + 20ms, up());
  EXPECT_EQ(kinds(settle()), (V{KeyEdge::Pressed, KeyEdge::Released}));
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, MalformedSwayEventsTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// A hold as sway's key repeat tells it: held alone (repeated, then no more) it is released, never
// repeated it is unheld (a short press or a chord); a delay sway shows twice, later than the
// configuration's, is waited for from then on; a reload during a hold ends it as a release. No
// release binding is made while sway repeats keys, and keys other than the one held to talk are
// bound without sway's repeat.
using SwayHoldTest = ClockedSwayTest;
TEST_P(SwayHoldTest, IsToldBySwaysRepeatAndAReloadEndsItAsARelease) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": "input type:keyboard repeat_delay 200\n"})"));
  // A press, its first repeat `repeat_after` later (none: 0) and repeats every 40 ms up to `held`.
  auto hold_for = [&](std::chrono::milliseconds repeat_after, std::chrono::milliseconds held) {
    const auto from = clock_->now() + 20ms;
    if (repeat_after.count() > 0) hold(from, held, repeat_after, 0.0);
    else send_at(from, down());
    return std::pair{settle(2000ms), from};
  };
  // Held alone: released, soon after the repeats stop.
  auto [alone, from] = hold_for(200ms, 1000ms);
  ASSERT_EQ(kinds(alone), (V{KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(alone[0].at, from);
  EXPECT_GT(alone[1].at, from + 960ms);
  EXPECT_LE(alone[1].at, from + 1000ms);
  if (stepped()) {
    EXPECT_LT(alone[1].told, from + 1600ms);
  }
  // Never repeated: a short press or a chord (unheld), told after the configuration's 200 ms
  // and the margin (before sway's default delay would be due).
  auto [chord, chord_from] = hold_for(0ms, 0ms);
  ASSERT_EQ(kinds(chord), (V{KeyEdge::Pressed, KeyEdge::Unheld}));
  EXPECT_GE(chord[1].at, chord_from + 200ms);
  EXPECT_LT(chord[1].at, chord_from + 600ms);
  // A repeat 1.2 s after the press: the press told unheld was a hold; it goes on from that
  // press. Once sway shows about that delay again, it is waited for from then on.
  auto [slow, slow_from] = hold_for(1200ms, 1600ms);
  ASSERT_EQ(kinds(slow), (V{KeyEdge::Pressed, KeyEdge::Unheld, KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(slow[2].at, slow_from) << "the hold is told from its press";
  EXPECT_EQ(kinds(hold_for(1100ms, 1400ms).first), (V{KeyEdge::Pressed, KeyEdge::Unheld, KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(kinds(hold_for(1150ms, 1400ms).first), (V{KeyEdge::Pressed, KeyEdge::Released}));
  auto [late_chord, late_from] = hold_for(0ms, 0ms);
  ASSERT_EQ(kinds(late_chord), (V{KeyEdge::Pressed, KeyEdge::Unheld}));
  EXPECT_GT(late_chord[1].at, late_from + 1200ms);

  // A reload during a hold (sway stops its repeat there): the hold ends as a release, and the key
  // is bound again.
  const auto made = sway_.commands().size();
  send_at(clock_->now() + 20ms, down());
  send_at(clock_->now() + 20ms, frame(kWorkspaceEvent, R"({"change": "reload"})"));
  EXPECT_GT(sway_.commands().size(), made);
  EXPECT_EQ(keys_->note(), "hold-ended-by-reload");  // told the user with the main window's notice
  EXPECT_EQ(kinds(settle()), (V{KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(keys_->lost(), "");

  for (const auto& c : sway_.commands()) EXPECT_EQ(c.find("--release"), std::string::npos) << c;

  // Escape, taken while a recording runs, is bound in the program's own mode (the user's own
  // bindings of it, which sway lists nowhere, stay in theirs), without sway's repeat; its
  // binding leaves the mode for the one sway was in, a plain name only.
  for (const auto& [before, back] : {std::pair{std::string("resize"), std::string("resize")},
                                     {std::string("x\"; exec touch /tmp/owned"), std::string("default")}}) {
    SCOPED_TRACE(before);
    sway_.mode = before;
    const auto from_command = sway_.commands().size();
    Edges cancel;
    auto escape = keys_->bind("cancel", "Cancel", KeyCombo{vk::Escape, false, Modifiers{0}}, cancel.handler());
    ASSERT_TRUE(escape.has_value()) << escape.error();
    auto commands = sway_.commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(from_command));
    // The key held to talk is bound in the mode once.
    std::vector<std::string> expected = {"mode \"pelzan\" bindsym --no-repeat Escape mode \"" + back + "\"",
                                         "mode \"pelzan\""};
    if (back == "resize") expected.insert(expected.begin(), "mode \"pelzan\" bindsym Control_R " + tag_ + " down");
    EXPECT_EQ(commands, expected);
    // Its binding runs (and leaves the mode): the handler is told the press.
    send_at(clock_->now() + 20ms, frame(kBindingEvent, R"({"binding": {"command": "mode \")" + back +
                                                           R"(\"", "symbol": "Escape", "event_state_mask": []}})"));
    EXPECT_EQ(cancel.get(), std::vector<KeyEdge>{KeyEdge::Pressed});
    sway_.mode = "default";  // the binding left the mode
    escape->reset();
    commands = sway_.commands();
    EXPECT_EQ(commands.back(), "mode \"pelzan\" unbindsym Escape");
  }
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayHoldTest, ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping),
                         pace_name);

// sway sends the same event for a new press as for a repeat: the program tells them apart by
// their timing (repeats every 1/rate s, a new press's first one after the delay). A hold, its
// release and a new press 50 ms to 1 s later, with repeats at the configuration's rate and some
// jitter: both holds are told whole, each end soon after its release and each start from its
// press (a doubtful one at most an interval and the margin later, one about the repeat's delay
// after the last repeat once no repeat follows it at once). A tap and a 0.4 s hold (never
// repeated) are told unheld, a chord whose other key sway tells (another binding ran) broken,
// and a tap followed by a held press both as they are.
using SwayNewPressTest = ClockedSwayTest;
TEST_P(SwayNewPressTest, IsToldFromARepeatByItsTiming) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": "input type:keyboard {\n  repeat_delay 600\n  repeat_rate 25\n}\n"})"));
  const std::string other =
      frame(kBindingEvent, R"({"binding": {"command": "exec true", "symbol": "v", "event_state_mask": ["Ctrl"]}})");
  for (const auto gap : {50ms, 100ms, 200ms, 300ms, 550ms, 600ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("a new press {} ms after the release", gap.count()));
    const auto first = clock_->now() + 20ms;
    const auto last_repeat = hold(first, 1500ms);
    // The key comes up just after a repeat: the new press then comes the nearest to a repeat's
    // time (50 ms after the release: doubtful, and told from that event once no repeat follows;
    // 550 and 600 ms: about the repeat's delay after the last one, as sway's first repeat of a
    // press at that repeat would come).
    const auto release = last_repeat + 5ms;
    const auto second = release + gap;
    const auto second_last = hold(second, 1300ms);
    const auto second_release = second_last + 5ms;
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released, KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(t[0].at, first);
    // The first hold is not cut short: it ends after its last repeat, by the next one's time.
    EXPECT_GT(t[1].at, last_repeat);
    EXPECT_LE(t[1].at, release + 45ms);
    // The second is told from its press (its first word is in its dictation).
    EXPECT_EQ(t[2].at, second);
    EXPECT_GT(t[3].at, second_last);
    EXPECT_LE(t[3].at, second_release + 45ms);
    if (stepped()) {
      EXPECT_GE(t[1].told, last_repeat + 40ms);
      EXPECT_LT(ms(t[1].told - release), 250) << "the first end is told late";
      EXPECT_LT(ms(t[2].told - second), 250) << "the second press is told late";
      EXPECT_LT(ms(t[3].told - second_release), 250) << "the second end is told late";
    }
  }
  // A press that sway shows only at its first repeat: pressed again just after the release, in
  // the repeat's stride, its event is one more repeat of the hold before; sway's first repeat of
  // it 0.6 s later shows it, and it is told from there.
  {
    const auto from = clock_->now() + 20ms;
    const auto last = hold(from, 1500ms, 600ms, 0.0);
    const auto second = last + 40ms;
    const auto second_last = hold(second, 1400ms, 600ms, 0.0);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released, KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(t[2].at, second) << "the second hold is told from its press";
    EXPECT_GT(t[3].at, second_last);
  }
  // A press about the repeat's delay after a release, with another key at once (a chord): told
  // from its press, and broken at that key.
  {
    const auto from = clock_->now() + 20ms;
    const auto last = hold(from, 1500ms);
    const auto second = last + 600ms;
    send_at(second, down());
    send_at(second + 30ms, other);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released, KeyEdge::Pressed, KeyEdge::Broken}));
    EXPECT_EQ(t[2].at, second);
    EXPECT_EQ(t[3].at, second + 30ms);
  }
  // A hold whose last repeat comes late, with no press after it: that repeat may have been a
  // new press, told once no repeat follows; none confirms it, and it ends as released (never as
  // a chord, whose cancel would reach the dictation before).
  {
    const auto from = clock_->now() + 20ms;
    const auto last = hold(from, 1500ms);
    send_at(last + 55ms, down());
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released, KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(t[2].at, last + 55ms);
  }
  // A tap and a 0.4 s hold are never repeated: unheld, told after the repeat's delay (the
  // configuration's: no odd timing above taught another); a chord whose other key runs a
  // binding is broken at that key.
  for (const auto& [name, held, with_other, expected] :
       {std::tuple{"a tap", 100ms, false, KeyEdge::Unheld}, {"a 0.4 s hold", 400ms, false, KeyEdge::Unheld},
        {"a chord", 200ms, true, KeyEdge::Broken}}) {
    SCOPED_TRACE(name);
    const auto from = clock_->now() + 20ms;
    hold(from, held);
    if (with_other) send_at(from + held, other);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, expected}));
    if (!with_other) {
      EXPECT_GE(t[1].at, from + 600ms);
      EXPECT_LE(t[1].at, from + 900ms);
    } else {
      EXPECT_EQ(t[1].at, from + held);
    }
  }
  // A reload during a hold: sway stops its repeat as the reload begins and tells of the reload
  // once it is done, after the hold was told released for want of the repeat: the hold is told
  // as ended by the reload all the same.
  {
    EXPECT_EQ(keys_->note(), "");
    const auto from = clock_->now() + 20ms;
    const auto last = hold(from, 1200ms);
    clock_->advance_to(last + 200ms);
    send_at(last + 300ms, frame(kWorkspaceEvent, R"({"change": "reload"})"));
    EXPECT_EQ(keys_->note(), "hold-ended-by-reload");
    EXPECT_EQ(kinds(settle()), (V{KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(keys_->lost(), "");
  }
  // A tap, then 300 ms later a press that is held: the tap is told unheld at the new press.
  {
    const auto from = clock_->now() + 20ms;
    hold(from, 100ms);
    const auto second = from + 400ms;
    hold(second, 1200ms);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Unheld, KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(t[2].at, second);
    if (stepped()) {
      EXPECT_LT(ms(t[2].told - second), 100);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayNewPressTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// One odd timing teaches the listener nothing: a first repeat that comes late (after the press
// was told unheld) goes on as a hold from its press, and one 42 ms after a press (the press let
// go and pressed again) is no delay of sway's; the holds after them are told by the
// configuration's delay still, and a short press is still told unheld at that delay.
using SwayOddTimingTest = ClockedSwayTest;
TEST_P(SwayOddTimingTest, TeachesNoRepeatDelay) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": "input type:keyboard {\n  repeat_delay 600\n  repeat_rate 25\n}\n"})"));
  auto normal = [&] {
    const auto from = clock_->now() + 300ms;
    hold(from, 1400ms);
    const auto t = settle();
    EXPECT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released}));
    if (!t.empty()) {
      EXPECT_EQ(t[0].at, from);
    }
  };
  auto short_press = [&] {
    const auto from = clock_->now() + 300ms;
    hold(from, 450ms);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Unheld}));
    EXPECT_GE(t[1].at, from + 600ms);
    EXPECT_LE(t[1].at, from + 900ms);
  };
  for (int i = 0; i < 3; ++i) normal();
  for (const auto first : {780ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("a first repeat {} ms after the press", first.count()));
    const auto from = clock_->now() + 300ms;
    hold(from, 1600ms, first);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Unheld, KeyEdge::Pressed, KeyEdge::Released}));
    EXPECT_EQ(t[2].at, from) << "the hold is told from its press";
    if (stepped()) {
      EXPECT_LT(ms(t[2].told - (from + first)), 150);
    }
    normal();
    short_press();
  }
  {
    SCOPED_TRACE("a repeat 42 ms after the press");
    const auto from = clock_->now() + 300ms;
    hold(from, 1400ms, 42ms);
    const auto t = settle();
    EXPECT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Unheld, KeyEdge::Pressed, KeyEdge::Released}));
    normal();
    short_press();
    normal();
  }
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayOddTimingTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// A press the listener can tell only later is told possible at once, to a handler that asks for
// possible presses (the dictation keeps what is said from it on), and then what it was: every
// release of a repeated hold may hide a new press in its last event, which sway's first repeat
// of it 0.6 s later would show; an event about the repeat's delay after a release (or after a
// press told unheld) is a press or that press's first repeat, which the next event tells. Each
// possible press is known by the repeat's delay and its margin at the latest: a press from it
// (or from a later event: a new press there), or withdrawn. (A handler that does not ask for
// possible presses hears none: the tables above.)
using SwayPossiblePressTest = ClockedSwayTest;
TEST_P(SwayPossiblePressTest, IsToldAtOnceAndThenWhatItWas) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": "input type:keyboard {\n  repeat_delay 600\n  repeat_rate 25\n}\n"})",
                               DesktopKeyHandler::with_possible([this](KeyEdge edge, Steady::time_point at) {
                                 std::lock_guard l(mu_);
                                 told_.push_back({edge, clock_->now(), at});
                               })));
  const std::string other =
      frame(kBindingEvent, R"({"binding": {"command": "exec true", "symbol": "v", "event_state_mask": ["Ctrl"]}})");
  using K = KeyEdge;
  struct Case {
    const char* name;
    // After the first hold's last repeat `last`: the next press (nothing: none), with sway's
    // first repeat of it `first` later, and another key `other_after` after `last`.
    std::optional<std::chrono::milliseconds> second;
    std::chrono::milliseconds first = 600ms;
    std::optional<std::chrono::milliseconds> other_after;
    V expected;
  };
  const Case cases[] = {
      // 0 ms after the release, in the repeat's stride: its event is one more repeat.
      {"a press 0 ms after the release", 40ms, 600ms, std::nullopt,
       V{K::Pressed, K::Released, K::Possible, K::Pressed, K::Released, K::Possible, K::Withdrawn}},
      // 0.6 s after a release just after the last repeat: about the repeat's delay after it.
      {"a press 0.6 s after the release", 605ms, 600ms, std::nullopt,
       V{K::Pressed, K::Released, K::Possible, K::Pressed, K::Released, K::Possible, K::Withdrawn}},
      {"a press 0.55 s after the release", 555ms, 600ms, std::nullopt,
       V{K::Pressed, K::Released, K::Possible, K::Pressed, K::Released, K::Possible, K::Withdrawn}},
      {"no press after the release", std::nullopt, 600ms, std::nullopt, V{K::Pressed, K::Released, K::Possible, K::Withdrawn}},
      {"another key after the release", std::nullopt, 600ms, 300ms, V{K::Pressed, K::Released, K::Possible, K::Withdrawn}},
      // A press 0.3 s after the release is told at once, from its own event.
      {"a press 0.3 s after the release", 305ms, 600ms, std::nullopt,
       V{K::Pressed, K::Released, K::Possible, K::Pressed, K::Released, K::Possible, K::Withdrawn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = clock_->now() + 20ms;
    const auto last = hold(from, 1500ms, 600ms, 0.0);
    std::optional<Steady::time_point> second, second_last;
    if (c.second) {
      second = last + *c.second;
      second_last = hold(*second, 1400ms, c.first, 0.0);
    }
    if (c.other_after) send_at(last + *c.other_after, other);
    const auto t = settle();
    ASSERT_EQ(kinds(t), c.expected);
    EXPECT_EQ(t[0].at, from);
    // The possible press is the last event of the hold, told as the hold ends (before any later
    // press), and never after what it was.
    EXPECT_EQ(t[2].at, c.second == 40ms ? *second : last);
    EXPECT_LE(t[1].told, t[2].told);
    if (stepped()) {
      EXPECT_LT(ms(t[2].told - t[2].at), 150) << "the possible press is told late";
      if (second) {
        EXPECT_LE(t[2].told, std::max(*second, t[2].at + 150ms));
      }
    }
    if (second) {
      // What it was: a press from its own event (the one in the stride: from that event, which
      // the possible press named).
      EXPECT_EQ(t[3].at, *second);
      EXPECT_GT(t[4].at, *second_last);
      // (and the end of that hold may hide another, withdrawn)
      EXPECT_EQ(t[5].at, *second_last);
    } else {
      // Known by the repeat's delay and its margin at the latest, or at the other key.
      EXPECT_LE(t[3].at, t[2].at + 700ms);
      if (c.other_after) {
        EXPECT_EQ(t[3].at, last + *c.other_after);
      }
      if (stepped()) {
        EXPECT_LE(t[3].told, t[2].at + 710ms);
      }
    }
  }
  // A press told unheld whose first repeat comes late: that event is a press or the first repeat
  // of the press before, which the next event tells; possible at once, from the earlier press.
  {
    const auto from = clock_->now() + 300ms;
    hold(from, 1600ms, 900ms, 0.0);
    const auto t = settle();
    ASSERT_EQ(kinds(t), (V{K::Pressed, K::Unheld, K::Possible, K::Pressed, K::Released, K::Possible, K::Withdrawn}));
    EXPECT_EQ(t[2].at, from);
    EXPECT_EQ(t[3].at, from);
    if (stepped()) {
        EXPECT_LT(ms(t[2].told - (from + 900ms)), 5) << "the possible press is told late";
      }
  }
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayPossiblePressTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// A listener that comes late to its events (a busy machine: it wakes after the time it waited
// for, with sway's repeats waiting to be read) takes them for the repeats they are: the hold goes
// on, never cut into two, and a repeat that shows an earlier press still shows it.
using SwayLateReaderTest = ClockedSwayTest;
TEST_P(SwayLateReaderTest, TakesTheRepeatsItCameLateToForRepeats) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": ""})"));
  const auto from = start_;
  auto last = hold(from, 1000ms, 600ms, 0.0);
  for (const auto late : {150ms, 400ms}) {
    // The reader sleeps through the hold's due end; sway's repeats wait for it meanwhile.
    clock_->hold();
    clock_->advance_to(last + 40ms);
    ASSERT_TRUE(sway_.send_event(down()));
    clock_->advance_to(last + 80ms);
    ASSERT_TRUE(sway_.send_event(down()));
    clock_->advance_to(last + 40ms + late);
    clock_->release();
    last = hold(clock_->now() + 40ms, 400ms, 40ms, 0.0);
  }
  auto t = settle();
  ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(t[0].at, from);
  EXPECT_GT(t[1].at, last);

  // A press in the repeat's stride just after a release, shown by its first repeat: the repeat
  // that shows it waits in the socket while the reader sleeps through the time it waited for.
  const auto first = clock_->now() + 20ms;
  last = hold(first, 1500ms, 600ms, 0.0);
  const auto second = last + 40ms;
  send_at(second, down());
  send_at(second + 600ms, down());
  clock_->hold();
  clock_->advance_to(second + 640ms);
  ASSERT_TRUE(sway_.send_event(down()));
  clock_->advance_to(second + 900ms);
  clock_->release();
  last = hold(clock_->now() + 40ms, 400ms, 40ms, 0.0);
  t = settle();
  ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released, KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(t[2].at, second) << "the second hold is told from its press";
  EXPECT_GT(t[3].at, last);
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayLateReaderTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// Where the configuration turns sway's key repeat off, the release comes from a release binding.
using SwayWithoutRepeatTest = ClockedSwayTest;
TEST_P(SwayWithoutRepeatTest, TheReleaseComesFromAReleaseBinding) {
  ASSERT_NO_FATAL_FAILURE(open(R"({"config": "input * repeat_delay 0\n"})"));
  auto commands = sway_.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "bindsym --release Control_R " + tag_ + " up"), commands.end());
  send_at(start_, down());
  send_at(start_ + 1500ms, up());
  const auto t = settle();
  ASSERT_EQ(kinds(t), (V{KeyEdge::Pressed, KeyEdge::Released}));
  EXPECT_EQ(t[0].at, start_);
  EXPECT_EQ(t[1].at, start_ + 1500ms);
}
INSTANTIATE_TEST_SUITE_P(SwaySocketTest, SwayWithoutRepeatTest,
                         ::testing::Values(DrivenClock::Pace::Stepped, DrivenClock::Pace::Jumping), pace_name);

// The record of the bindings a killed run left is read strictly, and nothing is unbound at the
// start on its word: sway tells what a key is bound to only when its binding runs, so a killed
// run's binding is removed when it runs with that run's command (once its key is up), and a
// key the user bound since is left as it is. Lines of keys this version never records (Escape,
// Ctrl+Escape, which older versions wrote) and foreign commands are skipped.
TEST(SwaySocketTest, TheRecordsLinesAreReadStrictlyAndAKilledRunsBindingGoesOnlyWhileItIsItsOwn) {
  FakeSway sway;
  char tmpl[] = "/tmp/pelzan-sway-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string pid = std::to_string(gone), tag = "pelzan-" + pid + "-0badf00d";
  const std::string s = sway.path();
  const std::vector<std::string> lines = {
      pid + "\t" + s + "\tControl_R; exec touch /tmp/owned\t" + tag,
      pid + "\t" + s + "\tControl_R, unbindsym Mod4+t\t" + tag,
      pid + "\t" + s + "\texec touch /tmp/owned\t" + tag,
      pid + "\t" + s + "\t\"Control_R\"\t" + tag,
      pid + "\t" + s + "\tMod4+t\t" + tag,
      pid + "\t" + s + "\tControl_R\tpelzan-" + pid + "-0badf00d; exec x",
      pid + "\t" + s + "\tControl_R\tpelzan-1-0badf00d",
      pid + "\t" + s + "\tControl_R",  // the form before the tag
      pid + "\trelative.sock\tControl_R\t" + tag,
      "-" + pid + "\t" + s + "\tControl_R\t" + tag,
      pid + "\t" + s + "\tControl_R\t" + tag + "\textra",
      pid + "\t" + s + "\tEscape\t" + tag,       // never written by this version
      pid + "\t" + s + "\tCtrl+Escape\t" + tag,  // nor this
      pid + "\t" + s + "\tControl_R\t" + tag,    // the one line of the program's own
  };
  {
    std::ofstream record(dir / "pelzan-sway-bindings");
    for (const auto& l : lines) record << l << "\n";
  }
  auto keys = wayland::open_sway_keys(s, std::nullopt, dir.string());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(sway.commands(), std::vector<std::string>{});
  // A binding of another key with a foreign command, or the killed run's own command on a key
  // the program never binds, is left to whoever made it.
  for (const std::string& event :
       {std::string(R"({"binding": {"command": "exec foot", "symbol": "Control_R", "event_state_mask": []}})"),
        R"({"binding": {"command": "nop )" + tag + R"(-1 up", "symbol": "t", "event_state_mask": ["Mod4"]}})"})
    ASSERT_TRUE(sway.send_event(frame(kBindingEvent, event)));
  // The killed run's binding of Right Ctrl runs (its key comes up): it goes.
  ASSERT_TRUE(sway.send_event(frame(kBindingEvent, R"({"binding": {"command": "nop )" + tag +
                                                       R"(-1 up", "symbol": "Control_R", "event_state_mask": []}})")));
  EXPECT_TRUE(eventually([&] { return sway.commands().size() >= 2; }, 3s));
  EXPECT_EQ(sway.commands(), (std::vector<std::string>{"unbindsym Control_R", "unbindsym --release Control_R"}));
  // The record now holds this run's keys alone, in the program's form.
  auto bound = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [](KeyEdge) {});
  ASSERT_TRUE(bound.has_value()) << bound.error();
  std::ifstream in(dir / "pelzan-sway-bindings");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string own = sway.bound_tag().substr(4);  // "pelzan-PID-xxxxxxxx-N"
  EXPECT_EQ(text, fmt::format("{}\t{}\tControl_R\t{}\n", ::getpid(), s, own.substr(0, own.rfind('-'))));
  bound->reset();
  keys->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The user's own link, folder or FIFO at the record's name is left as it is: not read, not
// written through or replaced.
TEST(SwaySocketTest, AnotherEntryAtTheRecordsNameIsLeftAsItIs) {
  FakeSway sway;
  char tmpl[] = "/tmp/pelzan-sway-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path record = dir / "pelzan-sway-bindings";
  const std::string line = fmt::format("1\t{}\tControl_R\tpelzan-1-0badf00d\n", sway.path());
  {
    std::ofstream target(dir / "elsewhere");
    target << line;
  }
  using Make = std::function<void()>;
  const std::vector<std::pair<const char*, Make>> entries = {
      {"a link to a file", [&] { fs::create_symlink(dir / "elsewhere", record); }},
      {"a link to nowhere", [&] { fs::create_symlink(dir / "nowhere", record); }},
      {"a folder", [&] { fs::create_directory(record); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : entries) {
    make();
    const auto status = fs::symlink_status(record);
    auto keys = wayland::open_sway_keys(sway.path(), std::nullopt, dir.string());
    ASSERT_TRUE(keys.has_value()) << keys.error();
    auto bound = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, [](KeyEdge) {});
    ASSERT_TRUE(bound.has_value()) << bound.error();
    bound->reset();
    keys->reset();
    EXPECT_EQ(fs::symlink_status(record).type(), status.type()) << what;
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << what;
    std::ifstream target(dir / "elsewhere");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>()), line) << what;
    std::error_code ec;
    fs::remove(record, ec);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Variables that expand without bound are cut short: the reading ends at once, and the lines
// that stay within the bound are read.
TEST(SwaySocketTest, VariablesThatExpandWithoutBoundAreSkipped) {
  std::string config = "set $a aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n";
  for (char v = 'b'; v <= 'z'; ++v)
    config += fmt::format("set ${} ${}${}${}${}${}${}${}${}\n", v, char(v - 1), char(v - 1), char(v - 1), char(v - 1),
                          char(v - 1), char(v - 1), char(v - 1), char(v - 1));
  config += "bindsym $z nop huge\nset $esc Escape\nbindsym $esc nop user\ninput * repeat_delay 300\n";
  const auto facts = wayland::sway::read_config_facts(config);
  EXPECT_GT(facts.unexpanded, 0);
  // The variables past the bound stay unset (as the words sway leaves as they are).
  EXPECT_NE(std::find(facts.bound.begin(), facts.bound.end(), "Escape"), facts.bound.end());
  for (const auto& b : facts.bound) EXPECT_LT(b.size(), 100u) << b.substr(0, 100);
  EXPECT_EQ(facts.repeat_delay_ms, 300);
  // Through the socket, the program starts on such a configuration.
  FakeSway sway;
  sway.config = nlohmann::json{{"config", config}}.dump();
  auto keys = wayland::open_sway_keys(sway.path());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  auto bound = (*keys)->bind("cancel", "Cancel", KeyCombo{vk::Escape, false, Modifiers{0}}, [](KeyEdge) {});
  ASSERT_FALSE(bound.has_value());
}

// The variables of `set` are bounded in number and in size in all: the `set` lines past either
// bound are skipped and counted, the variables set before them and the bindings still read.
TEST(SwaySocketTest, VariablesPastTheirNumberOrTotalSizeAreSkipped) {
  const std::string big(60 * 1024, 'a');
  std::string config = "set $esc Escape\nset $big " + big + "\n";
  // Each a copy of 60 KiB: 2,000 of them would hold 120 MB.
  for (int i = 0; i < 2000; ++i) config += fmt::format("set $copy{} $big\n", i);
  config += "bindsym $esc nop user\n";
  auto facts = wayland::sway::read_config_facts(config);
  const std::size_t kept = (wayland::sway::kVariablesSizeLimit - 2 * 1024 * 60) / (60 * 1024 + 8);
  EXPECT_GE(facts.unset, static_cast<int>(2000 - kept - 1));
  EXPECT_LE(facts.unset, static_cast<int>(2000 - kept + 1));
  EXPECT_NE(std::find(facts.bound.begin(), facts.bound.end(), "Escape"), facts.bound.end());

  // Small ones, past their number; a variable set again counts once.
  config = "set $esc Escape\nset $esc Escape\n";
  for (std::size_t i = 0; i < wayland::sway::kVariableLimit + 500; ++i) config += fmt::format("set $v{} x\n", i);
  config += "set $esc Ctrl+Escape\nbindsym $esc nop user\nbindsym $v1 nop user\nbindsym $w nop user\n";
  facts = wayland::sway::read_config_facts(config);
  EXPECT_EQ(facts.unset, 501);
  EXPECT_THAT(facts.bound, ::testing::ElementsAre("Ctrl+Escape", "x", "$w"));

  // The program starts on such a configuration and tells what it skipped.
  FakeSway sway;
  sway.config = nlohmann::json{{"config", config}}.dump();
  auto keys = wayland::open_sway_keys(sway.path());
  ASSERT_TRUE(keys.has_value()) << keys.error();
}

TEST(SwaySocketTest, AFrameThatCannotBeReadEndsSwaysRoadAndIsTold) {
  struct Case {
    std::string name, bytes, lost;
  };
  const std::vector<Case> cases = {
      {"a huge payload", frame(kBindingEvent, "", 64u << 20),
       "sway's IPC socket sent a message of 67108864 bytes, over the limit of 1 MiB"},
      {"not sway's framing", std::string(64, 'x'), "sway's IPC socket sent not sway's message framing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSway sway;
    auto keys = wayland::open_sway_keys(sway.path());
    ASSERT_TRUE(keys.has_value()) << keys.error();
    ASSERT_TRUE(eventually([&] { return sway.subscribed(); }, 3s));
    std::atomic<int> told{0};
    (*keys)->watch_losses([&] { ++told; });
    Edges edges;
    auto bound = (*keys)->bind("dictate", "Hold to dictate", kRightCtrl, edges.handler());
    ASSERT_TRUE(bound.has_value()) << bound.error();
    ASSERT_TRUE(sway.send_event(c.bytes));
    EXPECT_TRUE(eventually([&] { return told.load() == 1; }, 3s));
    EXPECT_EQ((*keys)->lost("dictate"), c.lost);
    // Dropped, the binding asks nothing more of a sway that is no longer read.
    const auto before = sway.commands().size();
    bound->reset();
    EXPECT_EQ(sway.commands().size(), before);
  }
}

TEST(SwaySocketTest, TheKeysTheUsersConfigurationBindsAreLeftToIt) {
  FakeSway sway;
  sway.config = R"({"config": "set $mod Mod4\nset $esc Escape\nbindsym --no-warn $esc exec a\nmode \"resize\" {\n  bindsym Control_R nop b\n}\nbindsym {\n  Ctrl+Shift+space nop c\n}\nbindcode Control+9 nop d\ninput type:keyboard {\n  repeat_delay 200\n}\n"})";
  auto keys = wayland::open_sway_keys(sway.path());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // The leftovers' look asks nothing about the user's keys.
  for (const auto& c : sway.commands()) EXPECT_EQ(c.find("Escape"), std::string::npos) << c;
  struct Case {
    KeyCombo combo;
    std::string error;  // empty: the program binds it
  };
  const std::vector<Case> cases = {
      {KeyCombo{vk::Escape, false, Modifiers{0}}, "the user's sway configuration binds Escape: the program leaves that key to it"},
      {KeyCombo{vk::Escape, false, Modifiers{ModCtrl}}, "the user's sway configuration binds Ctrl+Escape: the program leaves that key to it"},
      {KeyCombo{vk::Space, false, Modifiers{ModCtrl | ModShift}}, "the user's sway configuration binds Ctrl+Shift+space: the program leaves that key to it"},
      {kRightCtrl, ""},  // bound in another mode only
  };
  for (const Case& c : cases) {
    auto bound = (*keys)->bind("x", "x", c.combo, [](KeyEdge) {});
    if (c.error.empty()) EXPECT_TRUE(bound.has_value()) << bound.error();
    else EXPECT_EQ(bound.has_value() ? std::string() : bound.error(), c.error);
  }
}

}  // namespace
}  // namespace pelzan::platform
