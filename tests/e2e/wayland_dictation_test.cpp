// Whole-program dictations on a Wayland desktop: the real program on a headless sway with
// Xwayland (one sway and one program for the whole test program), a private sound server whose
// pipe is the microphone, and Right Ctrl held on the compositor's seat by a virtual keyboard
// with the standard keymap, as a keyboard would. The targets are a Wayland-native terminal
// (foot), a Wayland-native GTK text window and an X11 terminal (xterm): the words land in each,
// both selections hold what they held before, and the floating panel never has the focus.
// Escape during a recording in a Wayland window cancels it; a Right Ctrl chord is no dictation;
// the trigger survives sway's reload, also one during a hold, with sway running on; a start after
// a kill gives Escape back; Right Ctrl bound by the user's configuration at the start is left to
// them and comes back when a reload frees it; the user's own bindings (a run-time Escape among
// them) stay, and the program's end takes only its own bindings out of sway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/env.hpp"
#include "e2e/support/planned_holds.hpp"
#include "e2e/support/sandbox.hpp"
#include "e2e/support/sway_desktop.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/wayland.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using platform::testing::eventually;
using Steady = std::chrono::steady_clock;

const std::string kClipboardText = "held by the test before the dictation";
const std::string kPrimaryText = "selected by the test before the dictation";

namespace line {
constexpr std::string_view kStartupDone = "[AsyncInit] ===== 后台初始化线程完成";
constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";
constexpr std::string_view kMechanisms = "[Platform] Wayland session (sway): trigger sway-ipc, paste virtual-keyboard";
constexpr std::string_view kHoldStarted = "[Keyhook] Right Ctrl hold started";
constexpr std::string_view kPanelRecording = "[show_float_panel] STATUS: recording";
constexpr std::string_view kPanelPlaced = "Float panel positioned at: ";
constexpr std::string_view kRecordingStarted = "VAD recording started successfully";
// The recording's first audio from the microphone: what is said from here on is heard.
constexpr std::string_view kFirstAudio = "event=first_audio";
constexpr std::string_view kRecordingCancelled = "[Capture] Recording cancelled successfully";
constexpr std::string_view kEscapeBound = "[ESC] ESC cancel shortcut registered successfully";
constexpr std::string_view kPasteSucceeded = "[simulate_input] END - SUCCESS";
constexpr std::string_view kChord = "[Keyhook] Right Ctrl was part of a chord";
// A press sway never repeated: let go, or used with another key, before sway could tell.
constexpr std::string_view kUnheld = "[Keyhook] Right Ctrl was let go or used with another key before the desktop could tell";
constexpr std::string_view kSwayReloaded = "[Platform] sway reloaded its configuration: the program binds its keys again";
constexpr std::string_view kCtrlEscapeLeftToUser = "the user's sway configuration binds Ctrl+Escape: the program leaves that key to it";
constexpr std::string_view kReloadDuringHold = "[Platform] sway reloaded its configuration while Control_R was held";
constexpr std::string_view kToldHoldEnded = "; told: hold-ended-by-reload";
constexpr std::string_view kTriggerLeftToUser = "[Keyhook] Right Ctrl is bound in your sway configuration; the program leaves it to you";
constexpr std::string_view kWindowTellsLeftToUser =
    "the main window tells what works on this Wayland session (sway): trigger left-to-user, paste virtual-keyboard; "
    "Right Ctrl is bound in your sway configuration; the program leaves it to you";
constexpr std::string_view kTriggerBack = "[Platform] what works on this Wayland session changed: trigger sway-ipc";
constexpr std::string_view kKeyUp = "[voice-timing] event=key_up source=keyboard";
constexpr std::string_view kToldUnheld = "[Platform] the main window tells that a press was too short for sway to tell it from a chord";
constexpr std::string_view kCapsuleUnheld = "the capsule says to hold longer";
constexpr std::string_view kEscPressed = "[ESC] ESC key pressed";
}  // namespace line


class WaylandDictation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = sway_unavailable()) {
      skip_ = *why;
      return;
    }
    if (auto started = start(); !started) failure_ = started.error();
  }
  static void TearDownTestSuite() {
    if (program_) program_->stop(Millis(5000));
    program_.reset();
    own_.reset();
    mic_.reset();
    pulse_.reset();
    desktop_.reset();
    sandbox_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_TRUE(program_->running()) << log_.tail(60);
  }

  static std::expected<void, std::string> start() {
    auto sandbox = Sandbox::create({.model = "grammar"});
    if (!sandbox) return std::unexpected("sandbox: " + sandbox.error());
    sandbox_ = std::move(*sandbox);
    auto desktop = SwayDesktop::start();
    if (!desktop) return std::unexpected("desktop: " + desktop.error());
    desktop_ = std::move(*desktop);
    desktop_->enter();
    auto pulse = PrivatePulse::start(sandbox_->runtime_dir());
    if (!pulse) return std::unexpected("microphone: " + pulse.error());
    pulse_ = std::move(*pulse);
    // A microphone as a real one: what nobody records is lost.
    if (auto heard = pulse_->listen(); !heard) return std::unexpected("microphone: " + heard.error());
    auto mic = MicFeeder::start(pulse_->fifo(), MicMode::RealTime);
    if (!mic) return std::unexpected("microphone: " + mic.error());
    mic_ = std::move(*mic);
    auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
    if (!speech) return std::unexpected(speech.error());
    speech_ = std::move(*speech);
    // The test's own keyboard on the seat and its own clipboard owner.
    auto own = platform::open_wayland_platform();
    if (!own) return std::unexpected("the test's own Wayland client: " + own.error());
    own_ = std::move(*own);
    auto keys = own_->synthesizers().create();
    if (!keys) return std::unexpected(keys.error());
    keys_ = std::move(*keys);

    log_.add(sandbox_->program_output());
    log_.add(sandbox_->program_log());
    return start_program();
  }

  // The program on the desktop, until its start-up is done.
  // `runtime_dir`: with the session's XDG_RUNTIME_DIR (else none, as some session managers leave).
  static std::expected<void, std::string> start_program(bool runtime_dir = true) {
    auto env = desktop_->program_env(*sandbox_, pulse_->client_env());
    if (!runtime_dir) std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
    const std::size_t from = log_.mark();
    auto p = Process::start({program_path().string()}, env, sandbox_->home(), sandbox_->program_output());
    if (!p) return std::unexpected(p.error());
    program_ = std::move(*p);
    for (auto [needle, limit] : {std::pair{line::kMechanisms, 60s}, {line::kStartupDone, 60s}, {line::kPageReady, 60s}})
      if (!log_.wait_for(needle, limit, from)) return std::unexpected("start-up: no line \"" + std::string(needle) + "\"\n" + log_.tail(60));
    return {};
  }

  // The selections the user had before the dictation.
  static void own_selections() {
    ASSERT_TRUE(own_->clipboard().set_text(kClipboardText));
    ASSERT_TRUE(own_->clipboard().set_primary_text(kPrimaryText));
  }
  static void expect_selections_kept() {
    std::optional<std::string> clip, primary;
    EXPECT_TRUE(eventually(
        [&] {
          auto c = own_->clipboard().read_text();
          auto p = own_->clipboard().read_primary_text();
          clip = c && *c ? **c : std::string("<none>");
          primary = p && *p ? **p : std::string("<none>");
          return clip == kClipboardText && primary == kPrimaryText;
        },
        5s))
        << "clipboard: " << clip.value_or("?") << ", primary: " << primary.value_or("?");
  }

  // Holds Right Ctrl on the seat, speaks `samples`, and lets go; fails when the panel took the
  // focus from `app` at any point of the hold.
  static std::expected<std::size_t, std::string> dictate(std::span<const std::int16_t> samples, const std::string& app) {
    const std::size_t from = log_.mark();
    if (!keys_->press(platform::vk::RightCtrl)) return std::unexpected(std::string("the virtual keyboard could not press Right Ctrl"));
    auto let_go = [&] { (void)keys_->release(platform::vk::RightCtrl); };
    for (auto needle : {line::kHoldStarted, line::kPanelRecording, line::kRecordingStarted, line::kFirstAudio})
      if (!log_.wait_for(needle, 15s, from)) {
        let_go();
        return std::unexpected("no line \"" + std::string(needle) + "\"\n" + log_.tail(60));
      }
    mic_->say(samples);
    if (!mic_->wait_spoken(Millis(samples.size() / 16 + 10000))) {
      mic_->hush();
      let_go();
      return std::unexpected(std::string("the sound server did not take the speech in time"));
    }
    std::this_thread::sleep_for(400ms);
    const auto focused = desktop_->focused_app();
    // The panel stands where the program put it (sway would centre it).
    std::optional<std::pair<int, int>> wanted, shown;
    // (A panel still shown from the dictation before, as a press right after a release finds
    // it, stands where it was put then.)
    auto placed_lines = log_.lines_with(line::kPanelPlaced, from);
    if (placed_lines.empty()) placed_lines = log_.lines_with(line::kPanelPlaced);
    for (const std::string& l : placed_lines) {
      int x = 0, y = 0;
      if (std::sscanf(l.c_str() + l.find(line::kPanelPlaced) + line::kPanelPlaced.size(), "x=%d, y=%d", &x, &y) == 2) wanted = std::pair{x, y};
    }
    const bool placed = wanted && eventually([&] { return (shown = desktop_->floating_position("Pelzan")) == wanted; }, 2s);
    let_go();
    if (focused != app) return std::unexpected("the focus moved to " + focused.value_or("?") + " during the hold");
    if (!placed)
      return std::unexpected(fmt::format("the panel stands at {} where the program put it at {}",
                                         shown ? fmt::format("{},{}", shown->first, shown->second) : "nowhere",
                                         wanted ? fmt::format("{},{}", wanted->first, wanted->second) : "no place"));
    return from;
  }

  // Holds Right Ctrl and speaks at once, as a user does (the speech's own silence before its
  // first word is all the program is given), keeps holding 400 ms past the speech and lets go:
  // the wall-clock time of the release.
  static std::expected<std::chrono::system_clock::time_point, std::string> hold_speaking(std::span<const std::int16_t> samples) {
    if (!keys_->press(platform::vk::RightCtrl)) return std::unexpected(std::string("the virtual keyboard could not press Right Ctrl"));
    mic_->say(samples);
    const bool spoken = mic_->wait_spoken(Millis(samples.size() / 16 + 10000));
    if (spoken) std::this_thread::sleep_for(400ms);
    else mic_->hush();
    const bool released = keys_->release(platform::vk::RightCtrl).has_value();
    const auto at = std::chrono::system_clock::now();
    if (!spoken) return std::unexpected(std::string("the sound server did not take the speech in time"));
    if (!released) return std::unexpected(std::string("the virtual keyboard could not release Right Ctrl"));
    return at;
  }

  // A Wayland-native text window, focused: the file its text is written to.
  static std::pair<std::unique_ptr<Process>, fs::path> open_text_window(const std::string& name) {
    const fs::path text = sandbox_->root() / (name + ".txt");
    auto window = open_target({testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW), text.string()}, "pelzan-text-target",
                              {"GDK_BACKEND=wayland"});
    return {std::move(window), text};
  }

  // A client window of the desktop, focused once it is there.
  static std::unique_ptr<Process> open_target(const std::vector<std::string>& argv, const std::string& app,
                                              const std::vector<std::string>& env = {}) {
    auto p = desktop_->launch(argv, sandbox_->root() / (app + ".out"), env);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    if (!p) return nullptr;
    EXPECT_TRUE(desktop_->wait_focused(app, 20s)) << "focused: " << desktop_->focused_app().value_or("?");
    return std::move(*p);
  }

  // What the terminal's `cat` wrote to `received` once Return ends the line: the first sentence.
  static void expect_first_sentence(const fs::path& received, const std::string& app) {
    const bool arrived = eventually(
        [&] {
          (void)keys_->click(platform::vk::Enter);
          return eventually([&] { return !normalise_words(read_file(received)).empty(); }, 2s);
        },
        20s);
    ASSERT_TRUE(arrived) << app << "'s cat received nothing\n" << log_.tail(60);
    EXPECT_EQ(normalise_words(read_file(received)), fixture_sentences().front()) << read_file(received) << "\n" << log_.tail(80);
  }

  // A terminal running `cat > FILE`: what was pasted reaches the file once Return ends the line.
  static void dictate_into_terminal(std::vector<std::string> argv, const std::string& app) {
    const fs::path received = sandbox_->root() / (app + ".received");
    argv.insert(argv.end(), {"sh", "-c", "exec cat > '" + received.string() + "'"});
    auto terminal = open_target(argv, app);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 10s));
    own_selections();
    auto speech = std::span(speech_);
    auto from = dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)), app);
    ASSERT_TRUE(from) << from.error();
    ASSERT_TRUE(log_.wait_for(line::kPasteSucceeded, 45s, *from)) << log_.tail(60);
    expect_first_sentence(received, app);
    expect_selections_kept();
    terminal->stop(Millis(2000));
  }

  // The fixture's desktop as a road of planned holds (support/planned_holds.hpp), into the text
  // window whose text goes to `text`.
  struct FixtureRoad {
    bool press_trigger() { return keys_->press(platform::vk::RightCtrl).has_value(); }
    bool release_trigger() { return keys_->release(platform::vk::RightCtrl).has_value(); }
    bool tap_letter(char c) { return keys_->click_char(static_cast<char32_t>(c)).has_value(); }
    MicFeeder& mic() { return *mic_; }
    LogWatch& log() { return log_; }
    Sandbox& sandbox() { return *sandbox_; }
    std::string target_text() const { return read_file(text); }
    std::string failure(std::string_view stage, std::string_view what) {
      return "stage '" + std::string(stage) + "': " + std::string(what) + "\n" + log_.tail(60);
    }
    fs::path text;
  };

  static inline std::string skip_, failure_;
  static inline std::unique_ptr<Sandbox> sandbox_;
  static inline std::unique_ptr<SwayDesktop> desktop_;
  static inline std::unique_ptr<PrivatePulse> pulse_;
  static inline std::unique_ptr<MicFeeder> mic_;
  static inline std::unique_ptr<platform::Platform> own_;
  static inline std::unique_ptr<platform::InputSynthesizer> keys_;
  static inline std::unique_ptr<Process> program_;
  static inline std::vector<std::int16_t> speech_;
  static inline LogWatch log_;
};

TEST_F(WaylandDictation, SpeechLandsInAWaylandTerminal) { dictate_into_terminal({"foot", "--"}, "foot"); }

// Started with an app id of the user's choice (as scratchpad terminals are), foot is still told
// a terminal by its process, and gets the terminal's chord: Ctrl+V would type a literal ^V.
TEST_F(WaylandDictation, SpeechLandsInAWaylandTerminalWithAnotherAppId) {
  const std::size_t from = log_.mark();
  dictate_into_terminal({"foot", "-a", "scratch", "--"}, "scratch");
  EXPECT_FALSE(log_.lines_with("[is_terminal_window] Detected terminal by process: foot (class: scratch)", from).empty()) << log_.tail(40);
}

TEST_F(WaylandDictation, SpeechLandsInAnX11TerminalThroughXwayland) { dictate_into_terminal({"xterm", "-e"}, "XTerm"); }

TEST_F(WaylandDictation, SpeechLandsInAWaylandTextWindow) {
  const fs::path text = sandbox_->root() / "wayland-window.txt";
  auto window = open_target({testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW), text.string()}, "pelzan-text-target", {"GDK_BACKEND=wayland"});
  ASSERT_TRUE(window);
  own_selections();
  auto from = dictate(speech_, "pelzan-text-target");
  ASSERT_TRUE(from) << from.error();
  ASSERT_TRUE(eventually([&] { return !read_file(text).empty(); }, 45s)) << log_.tail(60);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(normalise_words(read_file(text)), fixture_text()) << read_file(text) << "\n" << log_.tail(80);
  expect_selections_kept();
  window->stop(Millis(2000));
}

// Sentence after sentence in an X11 window through Xwayland: the second press comes 100 ms after
// the first release, about when the first one's paste goes out through the virtual keyboard (the
// program's own keys, which its X11 watch may see in Xwayland): no chord is told, and both texts
// land in order.
TEST_F(WaylandDictation, ASecondPressRightAfterTheReleaseDictatesInAnXwaylandWindow) {
  const fs::path text = sandbox_->root() / "xwayland-window.txt";
  auto window = desktop_->launch({testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW), text.string()},
                                 sandbox_->root() / "xwayland-window.out", {"GDK_BACKEND=x11"});
  ASSERT_TRUE(window) << window.error();
  std::string app;
  ASSERT_TRUE(eventually(
      [&] {
        const auto focused = desktop_->focused_app();
        if (!focused || (*focused != "Pelzan-text-target" && *focused != "pelzan-text-target")) return false;
        app = *focused;
        return true;
      },
      20s))
      << "focused: " << desktop_->focused_app().value_or("?");
  auto speech = std::span(speech_);
  auto first = dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)), app);
  ASSERT_TRUE(first) << first.error();
  std::this_thread::sleep_for(100ms);
  auto second = dictate(speech_, app);
  ASSERT_TRUE(second) << second.error();
  const std::string wanted = run_together(fixture_sentences().front() + fixture_text());
  EXPECT_TRUE(eventually([&] { return run_together(read_file(text)) == wanted; }, 45s)) << read_file(text) << "\n" << log_.tail(80);
  EXPECT_TRUE(log_.lines_with(line::kChord, *first).empty()) << log_.tail(60);
  (*window)->stop(Millis(2000));
}

// Sentence after sentence in a Wayland window, speaking at each press as a user does: sway
// sends the same binding event for the second press as for a repeat of the first hold, and the
// program tells it by the repeat's timing, so the second dictation starts at its press 0.1 or
// 0.3 s after the first release and keeps its first word; both texts land whole, in order, and
// the history keeps each with its audio from its press. Judged by what it produced: a case whose
// keys or speech went out late is made once more, or reported as the machine's.
TEST_F(WaylandDictation, ASecondHoldRightAfterTheReleaseKeepsItsFirstWord) {
  const auto speech = std::span(speech_);
  const auto first = speech.first(std::min<std::size_t>(speech.size(), 16000 * 3));
  // The second sentence's first word 0.27 s after its press (the recording's own silence cut
  // short), as a user speaks right away: it is lost if the dictation starts later than that.
  const auto second = speech.subspan(16000 * 33 / 100);
  std::string machines;
  for (const auto gap : {100ms, 300ms}) {
    SCOPED_TRACE(fmt::format("the second press {} ms after the first release", gap.count()));
    auto [window, text] = open_text_window(fmt::format("sentences-{}", gap.count()));
    ASSERT_TRUE(window);
    FixtureRoad road{.text = text};
    auto attempt = [&] {
      return dictations_in_a_row(road, Said{{.speech = first, .speech_after_press = 0ms}, fixture_sentences().front()},
                                 Said{{.speech = second, .speech_after_press = 0ms, .after_release = gap}, fixture_text()});
    };
    if (auto m = judge_by_what_it_produced(attempt); !m.empty()) machines += m + "\n";
    window->stop(Millis(2000));
  }
  if (!machines.empty()) GTEST_SKIP() << machines;
}

// A 3 s sentence: the hold's end is seen soon after the release (sway's repeat stops there, and
// the program waits one interval and a margin sized from the repeat's jitter, not 0.3 s more),
// within 0.6 s; the time from the release to the text is printed.
TEST_F(WaylandDictation, TheHoldsEndIsSeenSoonAfterTheRelease) {
  auto [window, text] = open_text_window("release-to-text");
  ASSERT_TRUE(window);
  const std::size_t from = log_.mark();
  const auto speech = std::span(speech_);
  auto released = hold_speaking(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(released) << released.error();
  ASSERT_TRUE(eventually([&] { return !normalise_words(read_file(text)).empty(); }, 45s)) << log_.tail(60);
  const double to_text = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - *released).count();
  EXPECT_EQ(normalise_words(read_file(text)), fixture_sentences().front());
  // The hold's end as the program logged it: "[voice-timing] event=key_up … at_ms=WALL".
  auto ended = log_.wait_for(line::kKeyUp, 1s, from);
  ASSERT_TRUE(ended) << log_.tail(60);
  const auto at = ended->find("at_ms=");
  ASSERT_NE(at, std::string::npos) << *ended;
  const double end_seen =
      std::stod(ended->substr(at + 6)) -
      double(std::chrono::duration_cast<std::chrono::milliseconds>(released->time_since_epoch()).count());
  std::printf("release to the hold's end: %.0f ms, release to text (3 s sentence, sway): %.0f ms\n", end_seen, to_text);
  RecordProperty("release_to_text_ms", std::to_string(int(to_text)));
  EXPECT_LT(end_seen, 600.0) << *ended;
  window->stop(Millis(2000));
}

// A hold of 0.4 s, shorter than sway's key repeat delay (600 ms), cannot be told from a chord:
// nothing is typed, no recording stays, and the capsule and the main window say to hold longer;
// no Escape is logged where none was pressed.
TEST_F(WaylandDictation, AHoldShorterThanSwaysRepeatDelayIsToldToHoldLonger) {
  auto [window, text] = open_text_window("short-hold");
  ASSERT_TRUE(window);
  // The hold as it really went out: one that reached sway's repeat delay (a held-up test) is
  // not what this case is about; it is made once more, or told as the machine's.
  std::size_t from = 0;
  double held_ms = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    from = log_.mark();
    ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
    const auto pressed = Steady::now();
    mic_->say(std::span(speech_).first(16000 * 2));
    std::this_thread::sleep_until(pressed + 400ms);
    ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
    held_ms = ms_between(pressed, Steady::now());
    if (held_ms <= 550) break;
    std::printf("the release went out %.0f ms after the press (planned 400); once more\n", held_ms);
    std::this_thread::sleep_for(2s);
    mic_->hush();
  }
  if (held_ms > 550)
    GTEST_SKIP() << "the machine's pace, not the program: the release went out " << held_ms
                 << " ms after the press twice (planned 400, sway's repeat delay 600)";
  EXPECT_TRUE(log_.wait_for(line::kUnheld, 10s, from)) << log_.tail(60);
  EXPECT_TRUE(log_.wait_for(line::kToldUnheld, 10s, from)) << log_.tail(60);
  EXPECT_TRUE(log_.wait_for(line::kCapsuleUnheld, 10s, from)) << log_.tail(60);
  if (!log_.lines_with(line::kRecordingStarted, from).empty()) {
    EXPECT_TRUE(log_.wait_for(line::kRecordingCancelled, 10s, from)) << log_.tail(60);
  }
  std::this_thread::sleep_for(1500ms);
  mic_->hush();
  EXPECT_TRUE(log_.lines_with(line::kPasteSucceeded, from).empty()) << log_.tail(60);
  EXPECT_TRUE(log_.lines_with(line::kEscPressed, from).empty()) << log_.tail(60);
  EXPECT_EQ(normalise_words(read_file(text)), "");
  window->stop(Millis(2000));
}

TEST_F(WaylandDictation, EscapeInAWaylandWindowCancelsTheRecording) {
  const fs::path received = sandbox_->root() / "cancelled.received";
  auto terminal = open_target({"foot", "--", "sh", "-c", "exec cat > '" + received.string() + "'"}, "foot");
  ASSERT_TRUE(terminal);
  const std::size_t from = log_.mark();
  ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
  ASSERT_TRUE(log_.wait_for(line::kRecordingStarted, 15s, from)) << log_.tail(60);
  ASSERT_TRUE(log_.wait_for(line::kEscapeBound, 10s, from)) << log_.tail(60);
  mic_->say(std::span(speech_).first(16000));
  ASSERT_TRUE(keys_->click(platform::vk::Escape));
  EXPECT_TRUE(log_.wait_for(line::kRecordingCancelled, 10s, from)) << log_.tail(60);
  mic_->hush();  // the rest is said to no one
  ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(log_.lines_with(line::kPasteSucceeded, from).empty()) << log_.tail(60);
  (void)keys_->click(platform::vk::Enter);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(normalise_words(read_file(received)), "");
  // The trigger works again at once (the cancelled hold waits for no release).
  const std::size_t again = log_.mark();
  ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
  EXPECT_TRUE(log_.wait_for(line::kRecordingStarted, 15s, again)) << log_.tail(60);
  ASSERT_TRUE(log_.wait_for(line::kEscapeBound, 10s, again)) << log_.tail(60);
  ASSERT_TRUE(keys_->click(platform::vk::Escape));
  ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
  EXPECT_TRUE(log_.wait_for(line::kRecordingCancelled, 10s, again)) << log_.tail(60);
  terminal->stop(Millis(2000));
}

// A Right Ctrl chord in a Wayland window (which sway shows the program only as a press never
// released) is no dictation: with speech in the room, nothing is typed and no recording stays.
TEST_F(WaylandDictation, ARightCtrlChordTypesNothingAndLeavesNoRecording) {
  const fs::path received = sandbox_->root() / "chord.received";
  auto terminal = open_target({"foot", "--", "sh", "-c", "exec cat > '" + received.string() + "'"}, "foot");
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 10s));
  for (auto after : {50ms, 300ms}) {
    SCOPED_TRACE(after.count());
    const std::size_t from = log_.mark();
    ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
    std::this_thread::sleep_for(after);
    ASSERT_TRUE(keys_->click_char(U'v'));
    mic_->say(std::span(speech_).first(16000 * 2));
    ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
    ASSERT_TRUE(log_.wait_for(line::kUnheld, 10s, from)) << log_.tail(60);
    if (!log_.lines_with(line::kRecordingStarted, from).empty()) {
      EXPECT_TRUE(log_.wait_for(line::kRecordingCancelled, 10s, from)) << log_.tail(60);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(log_.lines_with(line::kPasteSucceeded, from).empty()) << log_.tail(60);
    mic_->hush();  // what no recording took is not heard by the next one
  }
  for (int i = 0; i < 3; ++i) (void)keys_->click(platform::vk::Enter);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(normalise_words(read_file(received)), "") << read_file(received);
  terminal->stop(Millis(2000));
}

// sway's reload (Mod+Shift+C after each edit of the configuration) drops the bindings made
// through its socket: the program binds its key again, and the next dictation lands.
TEST_F(WaylandDictation, TheTriggerSurvivesSwaysReload) {
  const std::size_t from = log_.mark();
  ASSERT_TRUE(desktop_->swaymsg({"reload"}));
  ASSERT_TRUE(log_.wait_for(line::kSwayReloaded, 10s, from)) << log_.tail(60);
  dictate_into_terminal({"foot", "--"}, "foot");
}

// sway's reload during a 3 s hold (sway 1.7 ran a release binding the reload had freed at the
// key's release, and crashed with every window of the session): sway runs on past the release,
// and the hold, of which sway tells nothing more, ends at the reload as a dictation of what was
// heard, whose text lands.
TEST_F(WaylandDictation, AReloadDuringAHoldEndsItAsADictationAndSwayRunsOn) {
  const fs::path received = sandbox_->root() / "reload-hold.received";
  auto terminal = open_target({"foot", "--", "sh", "-c", "exec cat > '" + received.string() + "'"}, "foot");
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 10s));
  const std::size_t from = log_.mark();
  ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
  for (auto needle : {line::kHoldStarted, line::kRecordingStarted, line::kFirstAudio})
    ASSERT_TRUE(log_.wait_for(needle, 15s, from)) << log_.tail(60);
  auto speech = std::span(speech_).first(std::min<std::size_t>(speech_.size(), 16000 * 3));
  mic_->say(speech);
  ASSERT_TRUE(mic_->wait_spoken(Millis(speech.size() / 16 + 10000)));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(desktop_->swaymsg({"reload"}));
  EXPECT_TRUE(log_.wait_for(line::kReloadDuringHold, 10s, from)) << log_.tail(60);
  // The main window tells the user what became of the hold.
  EXPECT_TRUE(log_.wait_for(line::kToldHoldEnded, 10s, from)) << log_.tail(60);
  std::this_thread::sleep_for(1000ms);  // Right Ctrl still held past the reload
  ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desktop_->swaymsg({"nop still-running"}).has_value()) << "sway ended at the key's release";
  ASSERT_TRUE(log_.wait_for(line::kPasteSucceeded, 45s, from)) << log_.tail(60);
  EXPECT_TRUE(log_.lines_with(line::kChord, from).empty()) << log_.tail(60);
  expect_first_sentence(received, "foot");
  terminal->stop(Millis(2000));
}

// A run killed during a recording leaves Escape bound to nothing; the next start removes it, and
// Escape reaches the window again.
TEST_F(WaylandDictation, AfterAKillDuringARecordingTheNextStartGivesEscapeBack) {
  const std::size_t from = log_.mark();
  ASSERT_TRUE(keys_->press(platform::vk::RightCtrl));
  ASSERT_TRUE(log_.wait_for(line::kRecordingStarted, 15s, from)) << log_.tail(60);
  ASSERT_TRUE(log_.wait_for(line::kEscapeBound, 10s, from)) << log_.tail(60);
  ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
  (void)program_->stop(Millis(3000));
  ASSERT_TRUE(keys_->release(platform::vk::RightCtrl));
  auto restarted = start_program();
  ASSERT_TRUE(restarted) << restarted.error();
  const fs::path received = sandbox_->root() / "escape.received";
  auto terminal = open_target({"foot", "--", "sh", "-c", "exec cat > '" + received.string() + "'"}, "foot");
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 10s));
  ASSERT_TRUE(keys_->click(platform::vk::Escape));
  EXPECT_TRUE(eventually(
      [&] {
        (void)keys_->click(platform::vk::Enter);
        return eventually([&] { return read_file(received).find('\x1b') != std::string::npos; }, 1s);
      },
      10s))
      << "foot's cat received: " << read_file(received);
  terminal->stop(Millis(2000));
}

// Right Ctrl bound by the user's configuration when the program starts: the program leaves it to
// them and the main window says so; a reload that frees the key gives the trigger back by itself,
// and the next dictation lands. This start has no XDG_RUNTIME_DIR: the record of the program's
// bindings is kept in the user's private folder of the single-instance socket, and the log says
// where.
TEST_F(WaylandDictation, RightCtrlTheConfigurationBindsAtStartComesBackWhenAReloadFreesIt) {
  ASSERT_TRUE(desktop_->reload_with("bindsym Control_R nop user-trigger\n"));
  ASSERT_TRUE(program_->stop(Millis(5000))) << "the program did not end by itself\n" << log_.tail(40);
  std::size_t from = log_.mark();
  auto restarted = start_program(false);
  ASSERT_TRUE(restarted) << restarted.error();
  const fs::path record = sandbox_->root() / "cache" / "com.pelzan.desktop" / "pelzan-sway-bindings";
  EXPECT_TRUE(log_.wait_for("[Platform] sway: the record of the program's bindings is kept in " + record.string(), 1s, from))
      << log_.tail(60);
  EXPECT_TRUE(log_.wait_for(line::kTriggerLeftToUser, 10s, from)) << log_.tail(60);
  EXPECT_TRUE(log_.wait_for(line::kWindowTellsLeftToUser, 30s, from)) << log_.tail(60);
  {
    SwayBindingLog bindings(*desktop_);
    ASSERT_TRUE(keys_->click(platform::vk::RightCtrl));
    EXPECT_TRUE(eventually([&] { return bindings.saw("nop user-trigger"); }, 5s));
  }
  from = log_.mark();
  ASSERT_TRUE(desktop_->reload_with(""));
  EXPECT_TRUE(log_.wait_for(line::kTriggerBack, 10s, from)) << log_.tail(60);
  EXPECT_TRUE(eventually([&] { return read_file(record).find("\tControl_R\tpelzan-") != std::string::npos; }, 5s))
      << read_file(record);
  struct stat st {};
  EXPECT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  dictate_into_terminal({"foot", "--"}, "foot");
}

// Last: the user's own bindings work after two dictations: Ctrl+Escape of the configuration,
// Escape made at run time (which sway lists nowhere), and one of Right Ctrl made after the
// program's; the program's end takes its own bindings out of sway and leaves the user's.
TEST_F(WaylandDictation, TheUsersBindingsStayThroughDictationsAndTheProgramsEnd) {
  std::size_t from = log_.mark();
  ASSERT_TRUE(desktop_->reload_with("bindsym Ctrl+Escape nop user-ctrl-escape\n"));
  ASSERT_TRUE(log_.wait_for(line::kSwayReloaded, 10s, from)) << log_.tail(60);
  ASSERT_TRUE(desktop_->swaymsg({"bindsym Escape nop user-escape"}).has_value());
  from = log_.mark();
  dictate_into_terminal({"foot", "--"}, "foot");
  EXPECT_TRUE(log_.wait_for(line::kCtrlEscapeLeftToUser, 1s, from)) << log_.tail(60);
  dictate_into_terminal({"foot", "--"}, "foot");
  auto press_the_keys = [&] {
    (void)keys_->click(platform::vk::Escape);
    (void)keys_->press(platform::vk::Control);
    (void)keys_->click(platform::vk::Escape);
    (void)keys_->release(platform::vk::Control);
    (void)keys_->click(platform::vk::RightCtrl);
  };
  {
    SwayBindingLog bindings(*desktop_);
    ASSERT_TRUE(desktop_->swaymsg({"bindsym Control_R nop user-trigger"}));
    press_the_keys();
    EXPECT_TRUE(eventually([&] { return bindings.saw("nop user-escape") && bindings.saw("nop user-ctrl-escape") && bindings.saw("nop user-trigger"); }, 5s));
  }
  ASSERT_TRUE(program_->stop(Millis(5000))) << "the program did not end by itself\n" << log_.tail(40);
  SwayBindingLog bindings(*desktop_);
  press_the_keys();
  EXPECT_TRUE(eventually([&] { return bindings.saw("nop user-escape") && bindings.saw("nop user-ctrl-escape") && bindings.saw("nop user-trigger"); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(bindings.saw_prefix("nop pelzan-"));
  EXPECT_FALSE(desktop_->swaymsg({"unbindsym", "--release", "Control_R"}).has_value()) << "the program's release binding is still there";
  ASSERT_TRUE(desktop_->reload_with(""));
}

}  // namespace
}  // namespace pelzan::e2e

int main(int argc, char** argv) {
  // Before any thread: the namespace of the whole process.
  (void)pelzan::e2e::enter_private_desktop_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
