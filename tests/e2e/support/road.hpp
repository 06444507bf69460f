// The whole program on its road, from key to text: the sandbox with the program running in it
// on a private X desktop (Xvfb and openbox), its pipe microphone, XTest keys and a focused target
// window; a dictation held with Right Ctrl and read back from the target. The whole-application
// tests and the whole-program benchmark drive the program through it.
#pragma once

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <expected>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"

namespace pelzan::e2e {

using namespace std::chrono_literals;
using platform::testing::TestWindow;
using platform::testing::XSession;
using Steady = std::chrono::steady_clock;

inline const std::string kClipboardText = "held by the test before the dictation";

// The program's log lines that mark the stages of a dictation.
namespace line {
inline constexpr std::string_view kStartupDone = "[AsyncInit] ===== 后台初始化线程完成";
inline constexpr std::string_view kHoldListener = "[Keyhook] Right Ctrl hold-to-talk listener starting";
inline constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";
inline constexpr std::string_view kHoldStarted = "[Keyhook] Right Ctrl hold started";
inline constexpr std::string_view kHoldEnded = "[Keyhook] Right Ctrl hold ended";
inline constexpr std::string_view kPanelRecording = "[show_float_panel] STATUS: recording";
inline constexpr std::string_view kPanelTranscribing = "[show_float_panel] STATUS: transcribing";
inline constexpr std::string_view kPanelHidden = "[HIDE] Float panel hidden (caller: ";
inline constexpr std::string_view kRecordingStarted = "VAD recording started successfully";
// The recording's first audio from the microphone: from here on what is said is heard. On a busy
// machine it may come a while after the start was answered.
inline constexpr std::string_view kFirstAudio = "event=first_audio";
inline constexpr std::string_view kRecordingStopped = "[Capture] Recording stopped: ";
inline constexpr std::string_view kRecordingCancelled = "[Capture] Recording cancelled successfully";
inline constexpr std::string_view kPasteStarted = "[simulate_input] START - ";
inline constexpr std::string_view kPasteSucceeded = "[simulate_input] END - SUCCESS";
inline constexpr std::string_view kPasteFailed = "[simulate_input] paste failed (";
inline constexpr std::string_view kDeliverFailed = "pelzan_deliver failed: ";
inline constexpr std::string_view kNotInsertedNotice = "clipboard notice shown: notInserted";
inline constexpr std::string_view kHiddenAfterNotice = "[HIDE] Float panel hidden (caller: clipboard-copied)";
inline constexpr std::string_view kHiddenAtOnce = "[HIDE] hide_float_panel called by: deliver-failed";
}  // namespace line

// What the dictation is made into: the test's own text window (by default), one whose paste keys
// ask for nothing, or a real terminal emulator running `cat > FILE`.
struct Target {
  // None: no target; the program's main window keeps the focus.
  enum class Kind { Window, NoPasteWindow, Terminal, None };
  Kind kind = Kind::Window;
  // The terminal's command line up to the command it runs ({"xterm", "-e"}).
  std::vector<std::string> terminal;
};

// The whole sandbox with the program running in it.
class Road {
 public:
  // The program starts in `working_dir`, by default the sandbox's home folder (as a launcher or
  // the autostart entry starts it), which holds none of its resources.
  // `program`: the executable to start, by default this build's.
  static std::expected<std::unique_ptr<Road>, std::string> open(const SandboxOptions& options,
                                                                std::optional<fs::path> working_dir = std::nullopt,
                                                                Target target = {}, XSession::Options desktop = {},
                                                                std::optional<fs::path> program = std::nullopt) {
    std::unique_ptr<Road> r(new Road());
    r->target_kind_ = target.kind;
    r->program_path_ = program.value_or(program_path());
    auto sandbox = Sandbox::create(options);
    if (!sandbox) return std::unexpected("stage 'sandbox': " + sandbox.error());
    r->sandbox_ = std::move(*sandbox);
    auto session = XSession::start(desktop);
    if (!session) return std::unexpected("stage 'desktop': " + session.error());
    r->desktop_ = std::move(*session);
    auto pulse = PrivatePulse::start(r->sandbox_->runtime_dir());
    if (!pulse) return std::unexpected("stage 'microphone': " + pulse.error());
    r->pulse_ = std::move(*pulse);
    if (options.mic == MicMode::RealTime)
      if (auto heard = r->pulse_->listen(); !heard) return std::unexpected("stage 'microphone': " + heard.error());
    auto feeder = MicFeeder::start(r->pulse_->fifo(), options.mic);
    if (!feeder) return std::unexpected("stage 'microphone': " + feeder.error());
    r->mic_ = std::move(*feeder);
    auto keys = Keyboard::open(r->desktop_->display());
    if (!keys) return std::unexpected("stage 'desktop': " + keys.error());
    r->keys_ = std::move(*keys);
    auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
    if (!speech) return std::unexpected("stage 'sandbox': " + speech.error());
    r->speech_ = std::move(*speech);
    r->log_.add(r->sandbox_->program_output());
    r->log_.add(r->sandbox_->program_log());
    if (auto started = r->start_program(working_dir.value_or(r->sandbox_->home())); !started) return std::unexpected(started.error());
    if (target.kind == Target::Kind::Terminal) {
      if (auto t = r->open_terminal(target.terminal); !t) return std::unexpected(t.error());
    } else if (target.kind != Target::Kind::None) {
      if (auto t = r->open_target(target.kind == Target::Kind::Window); !t) return std::unexpected(t.error());
    }
    return r;
  }

  ~Road() {
    // The target first (it holds nothing of the program), then the program, then the desktop.
    target_.reset();
    if (terminal_) terminal_->stop(Millis(2000));
    if (program_) program_->stop(Millis(5000));
    program_.reset();
    x11_.reset();
  }

  // Fails with the stage and the end of the program's log.
  std::string failure(std::string_view stage, std::string_view what) {
    std::string out = "stage '" + std::string(stage) + "': " + std::string(what);
    if (program_ && !program_->running())
      out += "\n(the program has ended, exit code " + std::to_string(program_->exit_code().value_or(-1)) + ")";
    return out + "\n--- end of the program's output and log ---\n" + log_.tail(60);
  }

  // Ends the program as the session does (SIGTERM); answers whether it ended by itself
  // within `grace`, through its own exit.
  bool end_program(Millis grace) {
    if (!program_) return false;
    const bool by_itself = program_->stop(grace);
    log_.poll();
    return by_itself;
  }
  const std::string& display() const { return desktop_->display(); }
  // The program's windows that the window manager lists.
  std::vector<unsigned long> program_windows() const { return client_windows_of(desktop_->display(), program_->pid()); }
  pid_t program_pid() const { return program_->pid(); }
  bool program_running() { return program_ && program_->running(); }
  // The private sound server's settings, for its command-line clients.
  std::vector<std::string> sound_env() const { return pulse_->client_env(); }
  fs::path root() const { return sandbox_->root(); }

  std::string target_text() const { return target_ ? target_->text() : std::string(); }
  // The test's text window, when it is the target.
  std::optional<std::uint64_t> target_window() const { return target_ ? std::optional(target_->id()) : std::nullopt; }
  Sandbox& sandbox() { return *sandbox_; }
  LogWatch& log() { return log_; }
  Keyboard& keys() { return *keys_; }
  MicFeeder& mic() { return *mic_; }
  const std::vector<std::int16_t>& speech() const { return speech_; }

  // Right Ctrl down or up, and a key with it (`c`: Right Ctrl+C), through XTest.
  bool press_trigger() { return keys_->press(XK_Control_R); }
  bool release_trigger() { return keys_->release(XK_Control_R); }
  bool tap_letter(char c) { return keys_->tap(static_cast<std::uint32_t>(c)); }

  std::optional<std::string> clipboard() {
    auto t = x11_->clipboard().read_text();
    if (!t) return std::nullopt;
    return t->value_or("");
  }

  struct Dictation {
    std::string text;        // what the target gained
    double release_to_text_ms = 0;
    std::size_t log_from = 0;  // the log mark at the key press
    // When the key went down and up and the speech went out, as they really did.
    Steady::time_point pressed, released;
    Spoken speech;
    // The figures of the stimulus, for a failure's message.
    std::string stimulus() const {
      char out[200];
      std::snprintf(out, sizeof out, "(the speech went out %.0f ms after the press, the release %.0f ms after it)",
                    speech.began_after(pressed).value_or(-1),
                    released == Steady::time_point{} ? -1.0 : std::chrono::duration<double, std::milli>(released - pressed).count());
      return out;
    }
  };

  // Hold Right Ctrl, speak `samples`, keep holding through a short pause (`pause`: the user lets
  // the last word end before letting go), release, and wait for the text in the target. Errors
  // name the stage that did not happen.
  std::expected<Dictation, std::string> dictate(std::span<const std::int16_t> samples, Millis pause = 400ms) {
    Dictation d;
    const std::string before = target_text();
    d.log_from = log_.mark();
    if (!keys_->press(XK_Control_R)) return std::unexpected(failure("trigger", "XTest could not press Right Ctrl"));
    d.pressed = Steady::now();
    if (!log_.wait_for(line::kHoldStarted, 5s, d.log_from)) {
      keys_->release(XK_Control_R);
      return std::unexpected(failure("trigger", "the hold listener did not report the hold"));
    }
    if (!log_.wait_for(line::kPanelRecording, 10s, d.log_from)) {
      keys_->release(XK_Control_R);
      return std::unexpected(failure("panel", "the floating panel was not shown as \"recording\""));
    }
    if (!log_.wait_for(line::kRecordingStarted, 15s, d.log_from) || !log_.wait_for(line::kFirstAudio, 15s, d.log_from)) {
      keys_->release(XK_Control_R);
      return std::unexpected(failure("recording", "start_vad_recording did not start the microphone"));
    }
    const std::size_t clip = mic_->say(samples);
    if (!mic_->wait_spoken(Millis(samples.size() / 16 + 10000))) {
      mic_->hush();
      keys_->release(XK_Control_R);
      return std::unexpected(failure("speech", "the sound server did not take the speech in time"));
    }
    std::this_thread::sleep_for(pause);
    keys_->release(XK_Control_R);
    const auto released = Steady::now();
    d.released = released;
    d.speech = mic_->spoken(clip);
    if (target_kind_ == Target::Kind::Terminal) return read_terminal(d, released);
    if (target_kind_ == Target::Kind::NoPasteWindow) {
      // Nothing can arrive: the delivery's answer is what there is to wait for.
      if (!log_.wait_for(line::kPasteStarted, 45s, d.log_from)) return std::unexpected(failure("delivery", "no paste began"));
      if (!log_.wait_for(line::kPasteFailed, 10s, d.log_from) && !log_.index_of(line::kPasteSucceeded, d.log_from))
        return std::unexpected(failure("delivery", "the paste gave no answer"));
      return d;
    }
    // The text arrives in one paste; then it must stay as it is.
    const bool arrived = platform::testing::eventually([&] { return target_->text() != before; }, 45s);
    if (!arrived) {
      if (!log_.index_of(line::kHoldEnded, d.log_from))
        return std::unexpected(failure("release", "no end of the hold was reported " + d.stimulus()));
      if (!log_.index_of(line::kRecordingStopped, d.log_from))
        return std::unexpected(failure("stop", "stop_vad_recording did not answer " + d.stimulus()));
      return std::unexpected(failure("delivery", "no text reached the target window " + d.stimulus()));
    }
    d.release_to_text_ms = std::chrono::duration<double, std::milli>(Steady::now() - released).count();
    std::this_thread::sleep_for(300ms);
    const std::string after = target_->text();
    d.text = after.substr(std::min(before.size(), after.size()));
    return d;
  }

 private:
  Road() = default;

  std::expected<void, std::string> start_program(const fs::path& working_dir) {
    const fs::path exe = program_path_;
    if (!fs::exists(exe)) return std::unexpected("stage 'program': " + exe.string() + " is not built");
    auto env = sandbox_->program_env(desktop_->display(), pulse_->client_env());
    auto p = Process::start(sandbox_->program_command(exe), env, working_dir, sandbox_->program_output());
    if (!p) return std::unexpected("stage 'program': " + p.error());
    program_ = std::move(*p);
    // Ready: the GTK main window is on the desktop, the start-up thread has finished, the hold
    // listener runs and the page is ready.
    const bool shown = platform::testing::eventually(
        [&] { return !program_->running() || !client_windows_of(desktop_->display(), program_->pid()).empty(); }, 60s);
    if (!program_->running()) return std::unexpected(failure("program", "the program ended during start-up"));
    if (!shown) return std::unexpected(failure("windows", "no window of the program appeared (is the GTK back end in use?)"));
    if (!log_.wait_for(line::kStartupDone, 30s)) return std::unexpected(failure("start-up", "[AsyncInit] did not finish"));
    if (!log_.wait_for(line::kHoldListener, 5s)) return std::unexpected(failure("start-up", "the Right Ctrl hold listener did not start"));
    // The main window's page answers the hold key once it has loaded the configuration and the
    // history and said so (app-ready); a user sees its content by then. Pressed before, the key
    // reaches no listener, on a loaded machine for many seconds after the window appeared.
    if (!log_.wait_for(line::kPageReady, 60s)) return std::unexpected(failure("start-up", "the main window's page did not report app-ready"));
    return {};
  }

  // The dictation typed into the terminal reaches `cat` once Return ends its line. The paste
  // answers once the terminal asked for the text; the Return key is sent after that, and again
  // while the file stays empty (a terminal may write the pasted text to its tty a moment late).
  std::expected<Dictation, std::string> read_terminal(Dictation d, Steady::time_point released) {
    if (!log_.wait_for(line::kPasteStarted, 45s, d.log_from)) return std::unexpected(failure("delivery", "no paste began"));
    if (!log_.wait_for(line::kPasteSucceeded, 10s, d.log_from)) {
      if (log_.index_of(line::kPasteFailed, d.log_from))
        return std::unexpected(failure("delivery", "the paste failed: the terminal did not ask for the text"));
      return std::unexpected(failure("delivery", "the paste gave no answer"));
    }
    d.release_to_text_ms = std::chrono::duration<double, std::milli>(Steady::now() - released).count();
    std::string received;
    const bool arrived = platform::testing::eventually(
        [&] {
          keys_->tap(XK_Return);
          return platform::testing::eventually(
              [&] {
                std::ifstream in(terminal_file_);
                received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                return normalise_words(received) != "";
              },
              2s);
        },
        20s);
    if (!arrived) return std::unexpected(failure("delivery", "the terminal's cat received nothing"));
    d.text = received;
    return d;
  }

  std::expected<void, std::string> own_clipboard() {
    // The clipboard is the test's own before anything is dictated.
    auto x11 = platform::open_x11_platform(desktop_->display());
    if (!x11) return std::unexpected("stage 'clipboard': " + x11.error());
    x11_ = std::move(*x11);
    if (auto set = x11_->clipboard().set_text(kClipboardText); !set) return std::unexpected("stage 'clipboard': " + set.error());
    return {};
  }

  // A real terminal emulator, started after the program's main window so that it is the active
  // window, running `cat > FILE`; ready once the file is there and its window is active.
  std::expected<void, std::string> open_terminal(const std::vector<std::string>& command) {
    if (auto owned = own_clipboard(); !owned) return owned;
    terminal_file_ = sandbox_->root() / "terminal-received.txt";
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), {"sh", "-c", "exec cat > '" + terminal_file_.string() + "'"});
    auto env = sandbox_->program_env(desktop_->display(), {});
    auto p = Process::start(argv, env, sandbox_->home(), sandbox_->root() / "terminal.out");
    if (!p) return std::unexpected("stage 'target': " + p.error());
    terminal_ = std::move(*p);
    const bool ready = platform::testing::eventually(
        [&] {
          if (!terminal_->running() || !fs::exists(terminal_file_)) return false;
          const auto windows = client_windows_of(desktop_->display(), terminal_->pid());
          const auto active = active_window(desktop_->display());
          return active && std::find(windows.begin(), windows.end(), *active) != windows.end();
        },
        30s);
    if (!ready)
      return std::unexpected(failure("target", "the terminal " + command.front() + " did not start as the active window"));
    return {};
  }

  std::expected<void, std::string> open_target(bool takes_pastes) {
    if (auto owned = own_clipboard(); !owned) return owned;
    // Opened after the program's main window, so the target is the active window.
    TestWindow::Options o;
    o.title = "Target application";
    o.takes_pastes = takes_pastes;
    auto target = TestWindow::open(*desktop_, o);
    if (!target) return std::unexpected("stage 'target': " + target.error());
    target_ = std::move(*target);
    if (!platform::testing::eventually([&] { return active_window(desktop_->display()) == target_->id(); }, 5s))
      return std::unexpected(failure("target", "the target window did not become the active window"));
    return {};
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<XSession> desktop_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<MicFeeder> mic_;
  std::unique_ptr<Keyboard> keys_;
  std::unique_ptr<platform::Platform> x11_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<TestWindow> target_;
  Target::Kind target_kind_ = Target::Kind::Window;
  fs::path program_path_;
  std::unique_ptr<Process> terminal_;
  fs::path terminal_file_;
  std::vector<std::int16_t> speech_;
  LogWatch log_;
};

}  // namespace pelzan::e2e
