// The sandbox of the whole-application tests: everything a real dictation needs around the
// real program, private to one test and stopped when its objects are dropped.
//
//   - the speech fixture (tests/e2e/data) and the two English models made from it: the shipped
//     language-model file and a grammar file that accepts only the fixture's sentences;
//   - a temporary HOME / XDG_DATA_HOME / XDG_CONFIG_HOME / XDG_CACHE_HOME / XDG_RUNTIME_DIR
//     with config.json, pelzan-settings.json and history.db prepared before the start;
//   - a private PulseAudio whose default source is a pipe, fed in real time with silence and,
//     on request, with the fixture's speech (MicFeeder);
//   - the desktop: Xvfb with openbox and a focused text window (pelzan_platform_testing), keys
//     pressed through XTest, the CLIPBOARD owned by a client of the test;
//   - the program itself, its output and its log file watched for lines.
//
// Nothing here reads the DISPLAY, HOME or sound server of the machine running the tests, and
// nothing talks to the network: the cloud addresses point at a loopback port that refuses (and
// a test may point one at a loopback port that never answers).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/speech.hpp"

namespace pelzan::e2e {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// ---- fixtures -------------------------------------------------------------------------------

fs::path fixture_dir();
// The sentences of sentences.txt, in order, and joined with single spaces.
std::vector<std::string> fixture_sentences();
std::string fixture_text();
// A 16 kHz mono signed 16-bit PCM WAV file; other formats are refused.
using testsupport::read_wav_s16;
// Lower case, punctuation dropped, runs of spaces made one: the words a listener would hear.
std::string normalise_words(std::string_view text);
// The words without the spaces between them: dictations pasted one after the other come with
// no space put between them, so the last word of one runs into the first of the next.
std::string run_together(std::string_view text);
// Word-level edit distance over the number of reference words.
double word_error_rate(std::string_view reference, std::string_view hypothesis);

// The English model the build writes for the application.
fs::path shipped_english_model();
// Writes a model file of the recognition library's engine that decodes with `grammar` (JSGF).
std::expected<void, std::string> write_grammar_model(const fs::path& file, const fs::path& grammar);

// ---- processes and logs -----------------------------------------------------------------------

// A child process with standard output and error appended to one file, started in `cwd` with
// exactly the environment `env` (nothing is inherited).
class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> start(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& env,
                                                                    const fs::path& cwd, const fs::path& output);
  ~Process();
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it ended (WEXITSTATUS, or 128 + signal).
  std::optional<int> exit_code() const { return exit_code_; }
  // SIGTERM, then SIGKILL after `grace`; answers whether it ended by itself within `grace`.
  bool stop(Millis grace = Millis(5000));

 private:
  Process() = default;
  void reap(int status);
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Runs a program to its end; answers its exit code, or the reason it could not run.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const fs::path& output, Millis timeout = Millis(10000));

// Watches text files that others append to (a program's output, its log file). Lines are read
// as they arrive; a mark is the number of lines seen so far.
class LogWatch {
 public:
  void add(fs::path file);
  // Reads what was appended since the last call.
  void poll();
  std::size_t mark();
  // The first line at or after `from` that contains `needle`, waiting up to `timeout`.
  std::optional<std::string> wait_for(std::string_view needle, Millis timeout, std::size_t from = 0);
  // Every line at or after `from` that contains `needle`.
  std::vector<std::string> lines_with(std::string_view needle, std::size_t from = 0);
  // The index of the first line at or after `from` that contains `needle`.
  std::optional<std::size_t> index_of(std::string_view needle, std::size_t from = 0);
  // The last `n` lines of each file, for failure messages. Each file in its own order: the
  // files are written at different times (a log file lags behind the output), so their merged
  // order says nothing about when a line was written.
  std::string tail(std::size_t n = 40);

 private:
  struct Source {
    fs::path file;
    std::uintmax_t offset = 0;
    std::string pending;
    std::vector<std::string> lines;  // this file's lines, in its own order
  };
  std::vector<Source> sources_;
  std::vector<std::string> lines_;
};

// ---- sound --------------------------------------------------------------------------------------

// A PulseAudio of its own in `dir` with module-pipe-source as the default source "mic".
class PrivatePulse {
 public:
  static std::expected<std::unique_ptr<PrivatePulse>, std::string> start(const fs::path& dir);
  ~PrivatePulse();
  const fs::path& fifo() const { return fifo_; }
  // The sound server's process.
  pid_t pid() const { return daemon_->pid(); }
  // XDG_RUNTIME_DIR and PULSE_SERVER for its clients.
  std::vector<std::string> client_env() const;
  // Keeps a recorder of its own on the source ("parec --raw -d mic" into nothing), so that the
  // source reads its pipe all the time, as a microphone hears whether anyone records or not.
  std::expected<void, std::string> listen();
  bool listening() { return listener_ && listener_->running(); }

 private:
  PrivatePulse() = default;
  fs::path dir_, fifo_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<Process> listener_;
};

// How the pipe microphone treats what nobody records.
enum class MicMode {
  // Speech waits in the pipe until the sound server reads it, which it does only while some
  // client records (an idle source is suspended): what is said while the program's microphone is
  // closed reaches its next recording whole. Silence nobody takes is dropped.
  Patient,
  // As a real microphone: a listener of the test's own keeps the source reading the pipe all
  // the time (PrivatePulse::listen), and every block goes out at its time or is lost, speech
  // too, so what the program does not record it never hears.
  RealTime,
};

// When a clip of speech said to the microphone really went out.
struct Spoken {
  Steady::time_point planned;                 // when its first sample was to go out
  std::optional<Steady::time_point> began;    // when its first sample went into the pipe
  std::optional<Steady::time_point> ended;    // when its last sample did
  std::size_t samples = 0;
  std::uint64_t lost = 0;                     // samples the pipe did not take (real time only)
  Millis most_late{0};                        // the latest of its blocks behind its schedule
  bool done() const { return ended.has_value(); }
  // Milliseconds from `t` to its first sample (negative: before), or nothing before it began.
  std::optional<double> began_after(Steady::time_point t) const {
    if (!began) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*began - t).count();
  }
};

// Keeps the pipe source fed as a microphone speaks: a 10 ms block every 10 ms, silence or the
// samples handed to say() until they are used up, never ahead of real time by more than a block.
//
// Patient (the default): when this thread was held up (a busy machine), the schedule starts
// again from then rather than catching up with the blocks it missed; a block of speech the pipe
// cannot take yet (its reader is behind) waits and is written later, in order; silence is
// dropped while the pipe is full, as a microphone nobody listens to loses its sound.
//
// Real time: the blocks keep their schedule (a hold-up shorter than 300 ms is caught up with
// at once, a longer one starts the schedule again and shows in the clip's `most_late`), and a
// block the pipe cannot take is lost, speech too. What each clip did is in spoken().
//
// The pipe is opened once and kept open.
class MicFeeder {
 public:
  static std::expected<std::unique_ptr<MicFeeder>, std::string> start(const fs::path& fifo,
                                                                       MicMode mode = MicMode::Patient);
  ~MicFeeder();
  MicMode mode() const { return mode_; }
  // Queues speech; it is written after what is already queued. Answers the clip's number.
  std::size_t say(std::span<const std::int16_t> samples);
  // Queues speech whose first sample goes out at `at` (in the block that holds that moment, at
  // its place in the block), or right after what is queued before it when that ends later.
  std::size_t say_at(std::span<const std::int16_t> samples, Steady::time_point at);
  // What became of clip `n` so far.
  Spoken spoken(std::size_t n);
  // Waits until clip `n` went out whole.
  std::optional<Spoken> wait_said(std::size_t n, Millis timeout);
  // Waits until every queued sample was written and the pipe's reader has taken it out of the
  // pipe: the sound server has heard it all.
  bool wait_spoken(Millis timeout);
  // Silences what was said and not heard yet: the queued speech and what lies unread in the
  // pipe. In the patient mode speech waits for a reader however long it takes, so a test drops
  // what it said while nobody records (a cancelled recording, a failed step), lest a later
  // recording hear it.
  void hush();
  // Samples that went into the pipe, silence included.
  std::uint64_t samples_written() const { return written_.load(); }

 private:
  struct Clip {
    std::vector<std::int16_t> samples;
    std::size_t pos = 0;  // samples already in a block
    std::size_t id = 0;
  };
  // A clip's part in one block: `count` samples from `first`.
  struct Touch {
    std::size_t id = 0;
    bool begins = false, ends = false;
    std::size_t first = 0, count = 0;
  };
  MicFeeder() = default;
  std::size_t queue(std::span<const std::int16_t> samples, Steady::time_point at);
  void run();
  // Fills `block`, due at `at`, from the queue (silence where no clip is due); answers whether it
  // holds speech. With mu_ held.
  bool fill(std::vector<std::int16_t>& block, Steady::time_point at, std::vector<Touch>& touched);
  bool spoken() const;  // with mu_ held
  MicMode mode_ = MicMode::Patient;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Clip> queue_;
  std::vector<Spoken> clips_;
  bool quit_ = false;
  bool hush_ = false;
  bool speech_in_block_ = false;  // the block being written holds speech
  std::uint64_t speech_end_ = 0;  // bytes written into the pipe up to the end of the last speech
  std::uint64_t heard_ = 0;       // bytes the reader has taken out of the pipe
  std::atomic<std::uint64_t> written_{0};
};

// ---- desktop ----------------------------------------------------------------------------------

// Key presses through XTest on its own connection, as a user's keyboard would send them.
class Keyboard {
 public:
  static std::expected<std::unique_ptr<Keyboard>, std::string> open(const std::string& display);
  ~Keyboard();
  bool press(std::uint32_t keysym);
  bool release(std::uint32_t keysym);
  bool tap(std::uint32_t keysym);

 private:
  Keyboard() = default;
  bool send(std::uint32_t keysym, bool down);
  void* display_ = nullptr;
};

// The windows the window manager lists (_NET_CLIENT_LIST) whose _NET_WM_PID is `pid`: the
// program's shown top-level windows.
std::vector<unsigned long> client_windows_of(const std::string& display, pid_t pid);
// The window _NET_ACTIVE_WINDOW names.
std::optional<unsigned long> active_window(const std::string& display);
// Asks the window manager to minimise (iconify) a client window, as its title bar's button does.
bool minimise_window(const std::string& display, unsigned long window);
// Whether the window is mapped and all its ancestors are (it can be seen).
bool window_viewable(const std::string& display, unsigned long window);
// Asks the window manager to maximise `window`, as its title bar's button would.
bool maximise(const std::string& display, unsigned long window);
// The managed windows from the bottom of the stack to its top (_NET_CLIENT_LIST_STACKING).
std::vector<unsigned long> stacking_order(const std::string& display);
// Waits until a window of `program` is on the desktop; the reason, with the end of `log`, when
// the program ended first or no window appeared within `timeout`.
std::expected<void, std::string> wait_for_window(const std::string& display, Process& program, LogWatch& log,
                                                 Millis timeout);

// ---- the sandbox --------------------------------------------------------------------------------

class Sandbox;

struct SandboxOptions {
  // The model the configuration names as the active recognition model: "grammar" (decodes
  // only the fixture's sentences) or "open" (the shipped language model).
  std::string model = "grammar";
  // A first start: the data directory stays empty (no config.json, preferences or history.db),
  // so the program runs on what it ships; `model` is not used.
  bool empty_data = false;
  // history.db holds these bytes (a damaged file) instead of the prepared history.
  std::optional<std::string> history_bytes;
  // Called once the prepared files are in place, before anything is started: a test changes
  // the data folder there as a user's machine may have it.
  std::function<void(const Sandbox&)> arrange;
  // More of the program's environment ("NAME=VALUE"); one the sandbox sets too is replaced.
  std::vector<std::string> program_env;
  // How the pipe microphone treats what nobody records (the roads' microphone).
  MicMode mic = MicMode::Patient;
  // The CPUs the program runs on ("13,14": started under `taskset -c`), or all of the machine's.
  std::optional<std::string> cpus;
};

// Temporary directories, a refusing cloud port and the prepared files of one run.
class Sandbox {
 public:
  static std::expected<std::unique_ptr<Sandbox>, std::string> create(const SandboxOptions& options);
  ~Sandbox();

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path user_data_dir() const { return data_home() / "pelzan" / "User Data"; }
  fs::path app_data_dir() const { return data_home() / "com.pelzan.desktop"; }
  fs::path work_dir() const { return root_ / "work"; }
  fs::path runtime_dir() const { return root_ / "runtime"; }
  fs::path history_db() const { return user_data_dir() / "history.db"; }
  fs::path program_output() const { return root_ / "pelzan.out"; }
  fs::path program_log() const { return user_data_dir() / "logs" / "pelzan.log"; }
  // The id of the configured recognition model ("id-quant").
  const std::string& model_key() const { return model_key_; }
  // "http://127.0.0.1:PORT": a bound loopback port that never accepts.
  const std::string& closed_base() const { return closed_base_; }
  // "http://127.0.0.1:PORT": a loopback port that takes every connection and never answers, as a
  // firewall that swallows the traffic or a proxy that hangs does.
  const std::string& silent_base() const { return silent_base_; }

  // The command line that starts `program` as the options ask (on their CPUs).
  std::vector<std::string> program_command(const fs::path& program) const;
  // The program's environment on `display` with the sound server's settings.
  std::vector<std::string> program_env(const std::string& display, const std::vector<std::string>& sound_env) const;

 private:
  Sandbox() = default;
  std::expected<void, std::string> prepare(const SandboxOptions& options);
  fs::path root_;
  std::string model_key_;
  std::string closed_base_;
  int closed_socket_ = -1;
  std::string silent_base_;
  int silent_socket_ = -1;
  std::vector<std::string> extra_env_;
  std::optional<std::string> cpus_;
};

// The history as the program stored it.
struct StoredDictation {
  std::string id;
  std::string content;
  std::optional<std::int64_t> audio_bytes;  // size of the WAV kept with the record
  std::optional<std::int64_t> audio_duration_ms;
  std::vector<std::int16_t> audio;  // the kept WAV's samples
  std::int64_t timestamp_ms = 0;    // when it was recorded (ms since the epoch)
};
std::expected<std::vector<StoredDictation>, std::string> read_history(const fs::path& db);

// The program under test: `pelzan` of this build, or the one PELZAN_E2E_PROGRAM names.
fs::path program_path();

// Two of the CPUs this process may run on ("13,14", the last two), for a program pinned as a
// two-core machine runs it; nothing when it may run on fewer.
std::optional<std::string> two_cpus();

}  // namespace pelzan::e2e
