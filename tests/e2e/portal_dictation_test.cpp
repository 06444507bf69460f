// The real program on a Wayland desktop that offers the program none of the wlroots protocols
// and no sway IPC (GNOME's and KDE Plasma's compositors): a headless weston with Xwayland, a
// private session bus with the tests' own desktop portal on it (tests/platform/portal/
// fake_portal.py: the real portal's back ends need a full KDE or GNOME session, which a headless
// test machine cannot run), a private sound server whose pipe is the microphone. The program is
// started as a user's desktop starts it there: WAYLAND_DISPLAY, the DISPLAY of its Xwayland,
// XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE and the session bus.
//
// Where the portal declines or lacks its interfaces the start tells it (log and notice) and a
// dictation ends with the text on the clipboard and no key sent. Where it accepts, its
// shortcut's Activated and Deactivated start and end a dictation, the paste chord goes through
// its keyboard, and the allowance's restore token is kept for the next start, which is not
// asked again. One weston for the whole program; each case starts its portal and program.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <expected>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/env.hpp"
#include "e2e/support/sandbox.hpp"
#include "e2e/support/sway_desktop.hpp"
#include "e2e/support/weston_desktop.hpp"
#include "platform/platform.hpp"
#include "platform/testing/fake_portal.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using platform::testing::eventually;
using platform::testing::FakePortal;
using platform::testing::PrivateBus;
using Steady = std::chrono::steady_clock;

namespace line {
constexpr std::string_view kStartupDone = "[AsyncInit] ===== 后台初始化线程完成";
constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";
constexpr std::string_view kMechanisms = "[Platform] Wayland session (KDE): ";
constexpr std::string_view kNotice = "[Platform] the main window tells what works on this Wayland session (KDE): ";
constexpr std::string_view kPortalBound = "[Keyhook] Right Ctrl bound through the desktop portal";
constexpr std::string_view kBindingFailed = "[Keyhook] Right Ctrl listener failed: desktop binding: ";
constexpr std::string_view kHoldStarted = "[Keyhook] Right Ctrl hold started";
constexpr std::string_view kRecordingStarted = "VAD recording started successfully";
// The recording's first audio from the microphone: what is said from here on is heard.
constexpr std::string_view kFirstAudio = "event=first_audio";
constexpr std::string_view kPasteSucceeded = "[simulate_input] END - SUCCESS";
constexpr std::string_view kPasteNotTaken = "[simulate_input] paste failed (No application took the paste (nothing asked";
constexpr std::string_view kKeysAwaited = "[Platform] waiting for the desktop to allow the program's keys; the start goes on";
constexpr std::string_view kFocusLeft = "[Keyhook] the focus went to a Wayland window during the hold: the hold ends there";
constexpr std::string_view kNoKeysSent = "[simulate_input] no keys sent: the focused window is not an X11 window";
}  // namespace line

class PortalDictation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = weston_unavailable()) {
      skip_ = *why;
      return;
    }
    if (auto why = platform::testing::fake_portal_unavailable()) {
      skip_ = *why;
      return;
    }
    if (auto started = start_desktop(); !started) failure_ = started.error();
  }
  static void TearDownTestSuite() {
    mic_.reset();
    pulse_.reset();
    bus_.reset();
    desktop_.reset();
    sandbox_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }
  void TearDown() override {
    stop_program();
    portal_.reset();
  }

  static std::expected<void, std::string> start_desktop() {
    auto sandbox = Sandbox::create({.model = "grammar"});
    if (!sandbox) return std::unexpected("sandbox: " + sandbox.error());
    sandbox_ = std::move(*sandbox);
    auto desktop = WestonDesktop::start();
    if (!desktop) return std::unexpected("desktop: " + desktop.error());
    desktop_ = std::move(*desktop);
    auto bus = PrivateBus::start(sandbox_->root());
    if (!bus) return std::unexpected("session bus: " + bus.error());
    bus_ = std::move(*bus);
    auto pulse = PrivatePulse::start(sandbox_->runtime_dir());
    if (!pulse) return std::unexpected("microphone: " + pulse.error());
    pulse_ = std::move(*pulse);
    auto mic = MicFeeder::start(pulse_->fifo());
    if (!mic) return std::unexpected("microphone: " + mic.error());
    mic_ = std::move(*mic);
    auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
    if (!speech) return std::unexpected(speech.error());
    speech_ = std::move(*speech);
    return {};
  }

  // The portal, answering as `args` say, with its restore tokens in `state`.
  void start_portal(const std::vector<std::string>& args, const std::string& state = "portal-state.json") {
    portal_.reset();
    auto portal = FakePortal::start(bus_->address(), sandbox_->root() / state, args, sandbox_->root() / "portal.log");
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }

  // Starts the program as the desktop's session starts it; answers the line that names its
  // mechanisms once the main window's page is ready.
  std::string start_program() {
    auto env = sandbox_->program_env(desktop_->x_display(), pulse_->client_env());
    // The program's runtime folder is the sandbox's: the compositor's socket by its path.
    env.insert(env.end(), {"WAYLAND_DISPLAY=" + desktop_->wayland_socket().string(), "XDG_SESSION_TYPE=wayland",
                           "XDG_CURRENT_DESKTOP=KDE", "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    std::error_code ec;
    log_start_ = fs::exists(sandbox_->program_log(), ec) ? fs::file_size(sandbox_->program_log(), ec) : 0;
    log_ = std::make_unique<LogWatch>();
    log_->add(sandbox_->program_output());
    log_->add(sandbox_->program_log());
    from_ = log_->mark();
    auto p = Process::start({program_path().string()}, env, sandbox_->home(), sandbox_->program_output());
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (!p) return {};
    program_ = std::move(*p);
    std::string mechanisms;
    for (auto needle : {line::kMechanisms, line::kStartupDone, line::kPageReady}) {
      auto found = log_->wait_for(needle, 60s, from_);
      EXPECT_TRUE(found) << "start-up: no line \"" << needle << "\"\n" << log_->tail(60);
      if (!found) return {};
      if (needle == line::kMechanisms) mechanisms = found->substr(found->find(needle) + needle.size());
    }
    return mechanisms;
  }
  void stop_program() {
    if (program_) {
      EXPECT_TRUE(program_->stop(Millis(5000))) << "the program did not end by itself\n" << log_->tail(40);
    }
    program_.reset();
  }

  // The start on a portal that lets nothing through: the notice tells it once, and a dictation
  // leaves the text on the clipboard without sending a key. The hold is seen only in an X11
  // window: Right Ctrl is held on the seat while xterm has the focus and the speech said; then
  // the user moves to a Wayland-native window. Xwayland, which no longer has the keyboard, tells
  // its clients nothing of the release made there, so the program ends the hold when the focus
  // leaves the X11 windows. The text is delivered while the Wayland window has the focus, which
  // must receive nothing.
  // `told`: the mechanisms the start finds; `noticed`: those the main window tells (the same,
  // unless the user's answer came in between).
  // Presses Right Ctrl on the seat, waits until the program holds it and records, then plays the
  // speech with the key still down: whether all of it was played, or what never came (the key
  // let go then).
  std::expected<bool, std::string> hold_and_speak(Keyboard& keys, std::size_t from) {
    if (!keys.press(XK_Control_R)) return std::unexpected(std::string("Right Ctrl could not be pressed"));
    for (auto needle : {line::kHoldStarted, line::kRecordingStarted, line::kFirstAudio})
      if (!log_->wait_for(needle, 15s, from)) {
        (void)keys.release(XK_Control_R);
        return std::unexpected("no line \"" + std::string(needle) + "\"\n" + log_->tail(60) + desktop_->log_tail());
      }
    mic_->say(speech_);
    const bool spoken = mic_->wait_spoken(Millis(speech_.size() / 16 + 10000));
    if (!spoken) mic_->hush();
    std::this_thread::sleep_for(400ms);
    return spoken;
  }

  void expect_clipboard_road(std::string_view told, std::string_view noticed = {}) {
    if (noticed.empty()) noticed = told;
    const std::string mechanisms = start_program();
    ASSERT_FALSE(mechanisms.empty());
    EXPECT_EQ(mechanisms, told);
    auto notice = log_->wait_for(line::kNotice, 30s, from_);
    ASSERT_TRUE(notice) << log_->tail(60);
    EXPECT_TRUE(notice->find(noticed) != std::string::npos) << *notice;

    auto x11 = platform::open_x11_platform(desktop_->x_display());
    ASSERT_TRUE(x11) << x11.error() << "\n" << desktop_->log_tail();
    ASSERT_TRUE((*x11)->clipboard().set_text("held by the test before the dictation"));
    auto xterm = desktop_->launch({"xterm"}, sandbox_->root() / "xterm.out");
    ASSERT_TRUE(xterm) << xterm.error();
    ASSERT_TRUE(eventually([&] { return active_window(desktop_->x_display()).value_or(0) != 0; }, 20s))
        << "xterm never had the focus\n" << desktop_->log_tail();
    auto keys = Keyboard::open(desktop_->seat_display());
    ASSERT_TRUE(keys) << keys.error();
    const std::size_t from = log_->mark();
    auto let_go = [&] { (void)(*keys)->release(XK_Control_R); };
    auto hold = hold_and_speak(**keys, from);
    ASSERT_TRUE(hold) << hold.error();
    const bool spoken = *hold;
    const fs::path text = sandbox_->root() / ("wayland-window-" + std::to_string(from_) + ".txt");
    auto window = desktop_->launch({testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW), text.string()},
                                   sandbox_->root() / "wayland-window.out", {"GDK_BACKEND=wayland"});
    const bool moved = window && eventually([&] { return active_window(desktop_->x_display()).value_or(0) == 0; }, 20s);
    const bool ended = moved && log_->wait_for(line::kFocusLeft, 5s, from).has_value();
    let_go();
    ASSERT_TRUE(spoken);
    ASSERT_TRUE(moved) << "the Wayland window never took the focus from " << active_window(desktop_->x_display()).value_or(0)
                       << " (xterm's pid " << (*xterm)->pid() << ", the program's " << program_->pid() << ")\n"
                       << read_file(sandbox_->root() / "wayland-window.out") << desktop_->log_tail();
    EXPECT_TRUE(ended) << "the hold did not end when the focus left the X11 windows\n" << log_->tail(60);
    ASSERT_TRUE(log_->wait_for(line::kNoKeysSent, 45s, from)) << log_->tail(60);
    EXPECT_TRUE(log_->lines_with(line::kPasteSucceeded, from).empty()) << log_->tail(60);
    std::string held;
    EXPECT_TRUE(eventually(
        [&] {
          auto c = (*x11)->clipboard().read_text();
          held = c && *c ? **c : "";
          return normalise_words(held) == fixture_text();
        },
        5s))
        << "the clipboard holds: " << held;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(text), "") << "keys reached the Wayland window";
    EXPECT_TRUE(portal_->calls_of("NotifyKeyboardKeycode").empty()) << portal_->calls().dump();
    // Told once in the run.
    std::size_t told_lines = 0;
    const std::string log = read_file(sandbox_->program_log()).substr(log_start_);
    for (auto at = log.find(line::kNotice); at != std::string::npos; at = log.find(line::kNotice, at + 1)) ++told_lines;
    EXPECT_EQ(told_lines, 1u);
    (*window)->stop(Millis(2000));
    (*xterm)->stop(Millis(2000));
  }

  static inline std::string skip_, failure_;
  static inline std::unique_ptr<Sandbox> sandbox_;
  static inline std::unique_ptr<WestonDesktop> desktop_;
  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::unique_ptr<PrivatePulse> pulse_;
  static inline std::unique_ptr<MicFeeder> mic_;
  static inline std::vector<std::int16_t> speech_;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<LogWatch> log_;
  std::size_t from_ = 0;
  std::uintmax_t log_start_ = 0;
};

TEST_F(PortalDictation, WithoutThePortalsInterfacesTheTextIsLeftOnTheClipboard) {
  start_portal({"--shortcuts", "missing", "--keyboard", "missing"});
  expect_clipboard_road("trigger xwayland-only, paste clipboard-only");
}

// Without a portal on the bus the hold and the paste are the X11 windows' alone, as the notice
// says: a dictation held in xterm lands in xterm. Weston's window manager activates every window
// it manages when it maps, so this holds only while the capsule, shown at the hold, stays out of
// its hands: xterm keeps the focus throughout.
TEST_F(PortalDictation, WithoutAPortalADictationHeldInAnX11TerminalLandsThere) {
  ASSERT_EQ(start_program(), "trigger xwayland-only, paste clipboard-only");
  auto notice = log_->wait_for(line::kNotice, 30s, from_);
  ASSERT_TRUE(notice) << log_->tail(60);
  EXPECT_NE(notice->find("trigger xwayland-only, paste clipboard-only"), std::string::npos) << *notice;

  const fs::path received = sandbox_->root() / ("xterm-" + std::to_string(from_) + ".received");
  auto xterm = desktop_->launch({"xterm", "-e", "sh", "-c", "exec cat > '" + received.string() + "'"},
                                sandbox_->root() / "xterm.out");
  ASSERT_TRUE(xterm) << xterm.error();
  auto x11 = platform::open_x11_platform(desktop_->x_display());
  ASSERT_TRUE(x11) << x11.error() << "\n" << desktop_->log_tail();
  // The class of the window that has the focus ("" for none).
  auto focused_class = [&] {
    auto w = (*x11)->foreground().active_window();
    return w && *w ? (*w)->class_name : std::string();
  };
  ASSERT_TRUE(eventually([&] { return focused_class() == "XTerm" && fs::exists(received); }, 20s))
      << "xterm never had the focus\n" << desktop_->log_tail();
  auto keys = Keyboard::open(desktop_->seat_display());
  ASSERT_TRUE(keys) << keys.error();
  const std::size_t from = log_->mark();
  auto let_go = [&] { (void)(*keys)->release(XK_Control_R); };
  auto hold = hold_and_speak(**keys, from);
  ASSERT_TRUE(hold) << hold.error();
  const bool spoken = *hold;
  const std::string focused = focused_class();
  let_go();
  ASSERT_TRUE(spoken);
  EXPECT_EQ(focused, "XTerm") << "the focus left xterm during the hold; the program's windows: "
                              << testing::PrintToString(log_->lines_with("[window] ", from_));
  ASSERT_TRUE(log_->wait_for(line::kPasteSucceeded, 45s, from)) << log_->tail(60);
  const bool arrived = eventually(
      [&] {
        (void)(*keys)->tap(XK_Return);
        return eventually([&] { return !normalise_words(read_file(received)).empty(); }, 2s);
      },
      20s);
  ASSERT_TRUE(arrived) << "xterm's cat received nothing\n" << log_->tail(60);
  EXPECT_EQ(normalise_words(read_file(received)), fixture_text()) << read_file(received);
  (*xterm)->stop(Millis(2000));
}

// The start finds the portal's shortcut session before the user answers the binding: the trigger
// is the portal's until the user declines it, and then the hold is seen in X11 windows alone,
// which the main window tells (the portal of the test declines at once, before the page listens).
TEST_F(PortalDictation, DeclinedByTheUserTheTextIsLeftOnTheClipboard) {
  start_portal({"--shortcuts", "decline", "--keyboard", "decline"});
  expect_clipboard_road("trigger portal-global-shortcuts, paste clipboard-only", "trigger xwayland-only, paste clipboard-only");
  EXPECT_TRUE(log_->wait_for(line::kBindingFailed, 1s, from_)) << log_->tail(60);
}

// A desktop whose keyboard dialog the user leaves unanswered does not hold up the start: the
// program goes on copying the text for Wayland windows, and says it waits for the allowance.
TEST_F(PortalDictation, AnUnansweredKeyboardDialogDoesNotHoldUpTheStart) {
  start_portal({"--shortcuts", "accept", "--keyboard", "silent"});
  ASSERT_EQ(start_program(), "trigger portal-global-shortcuts, paste clipboard-only");
  EXPECT_TRUE(log_->wait_for(line::kKeysAwaited, 1s, from_)) << log_->tail(60);
  EXPECT_TRUE(log_->wait_for(line::kNotice, 30s, from_)) << log_->tail(60);
  stop_program();
}

// Allowed once: the shortcut's signals make a dictation, the paste chord goes through the
// portal's keyboard, and the next start offers the kept token and is not asked again.
TEST_F(PortalDictation, AllowedThePortalsShortcutAndKeyboardDictateAndAreAskedOnce) {
  start_portal({"--shortcuts", "accept", "--keyboard", "accept"}, "allowed-state.json");
  ASSERT_EQ(start_program(), "trigger portal-global-shortcuts, paste portal-remote-desktop");
  ASSERT_TRUE(log_->wait_for(line::kPortalBound, 15s, from_)) << log_->tail(60);
  EXPECT_TRUE(log_->wait_for(line::kNotice, 30s, from_)) << log_->tail(60);

  const std::size_t from = log_->mark();
  ASSERT_TRUE(portal_->activate("dictate"));
  ASSERT_TRUE(log_->wait_for(line::kHoldStarted, 15s, from)) << log_->tail(60);
  ASSERT_TRUE(log_->wait_for(line::kRecordingStarted, 15s, from)) << log_->tail(60);
  mic_->say(speech_);
  const bool spoken = mic_->wait_spoken(Millis(speech_.size() / 16 + 10000));
  if (!spoken) mic_->hush();
  ASSERT_TRUE(spoken);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(portal_->deactivate("dictate"));
  // The portal's keyboard of the test reaches no window: no one asks for the text.
  ASSERT_TRUE(log_->wait_for(line::kPasteNotTaken, 45s, from)) << log_->tail(60);
  // Ctrl down, v, Ctrl up (the window is no terminal): Ctrl by its key code, v as the character.
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& c : portal_->calls())
    if (c.contains("keycode")) keys.push_back({"keycode", c["keycode"], c["pressed"]});
    else if (c.contains("keysym")) keys.push_back({"keysym", c["keysym"], c["pressed"]});
  const nlohmann::json chord = {{"keycode", KEY_LEFTCTRL, true}, {"keysym", XK_v, true}, {"keysym", XK_v, false}, {"keycode", KEY_LEFTCTRL, false}};
  EXPECT_EQ(keys, chord) << portal_->calls().dump();

  // The allowance is kept, readable by the user alone, and never shown in the log.
  const fs::path store = sandbox_->user_data_dir() / "desktop-portal.json";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0) << store;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto kept = nlohmann::json::parse(read_file(store), nullptr, false);
  ASSERT_TRUE(kept.is_object()) << read_file(store);
  const std::string token = kept.value("remoteDesktopRestoreToken", "");
  const auto state = nlohmann::json::parse(read_file(sandbox_->root() / "allowed-state.json"), nullptr, false);
  ASSERT_TRUE(state.is_array() && !state.empty());
  EXPECT_EQ(token, state.back().get<std::string>());
  EXPECT_EQ(read_file(sandbox_->program_log()).find(token), std::string::npos) << "the restore token is in the log";
  stop_program();

  // The next start: the portal, which would now decline, is offered the token and asks nobody.
  start_portal({"--shortcuts", "accept", "--keyboard", "decline"}, "allowed-state.json");
  ASSERT_EQ(start_program(), "trigger portal-global-shortcuts, paste portal-remote-desktop");
  auto selected = portal_->calls_of("SelectDevices");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].value("restore_token", ""), token);
  auto started = portal_->calls_of("Start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].value("dialog", true));
}

}  // namespace
}  // namespace pelzan::e2e

int main(int argc, char** argv) {
  // Before any thread: the namespace of the whole process.
  (void)pelzan::e2e::enter_private_desktop_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
