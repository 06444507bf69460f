// The real back end: PortAudio's default input through ALSA's pulse device, against a private
// PulseAudio started here whose default source is a pipe fed from a WAV file. What the capture
// object records must correlate with the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/fake_host.hpp"
#include "audio/mic_test.hpp"
#include "support.hpp"

extern char** environ;

// The sound libraries keep process-wide tables that they never free. ALSA unloads its
// plugins when it is done with them, which would leave the leak checker without their names:
// they stay loaded for the whole run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libasound\nleak:libpulse\nleak:libjack\nleak:libportaudio\nleak:libdbus\n";
}

namespace {
const bool kPluginsPinned = [] {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/lib/x86_64-linux-gnu/alsa-lib", ec)) {
    if (entry.path().extension() == ".so") (void)::dlopen(entry.path().c_str(), RTLD_LAZY | RTLD_NODELETE);
  }
  return true;
}();
}  // namespace

namespace pelzan::audio {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A PulseAudio of our own in a temporary directory; the test process talks to it through
// XDG_RUNTIME_DIR, HOME and PULSE_SERVER.
class PrivatePulse {
 public:
  ~PrivatePulse() { stop(); }

  // Answers why it could not start, or nothing.
  std::optional<std::string> start() {
    auto pulseaudio = find_program("pulseaudio");
    auto pactl = find_program("pactl");
    if (!pulseaudio || !pactl) return "pulseaudio and pactl are not installed";
    char tmpl[] = "/tmp/pelzan-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary directory";
    dir_ = tmpl;
    fifo_ = dir_ / "mic.fifo";

    std::vector<std::string> env = environment();
    const std::string pipe_source =
        "module-pipe-source source_name=mic file=" + fifo_.string() + " format=s16le rate=16000 channels=1";
    const std::vector<std::string> args = {*pulseaudio,  "-n", "--daemonize=no", "--exit-idle-time=-1",
                                           "--disallow-exit", "-L", "module-native-protocol-unix", "-L",
                                           "module-null-sink", "-L", pipe_source, "-L", "module-always-sink"};
    pid_ = spawn(args, env, dir_ / "pulse.log");
    if (pid_ <= 0) return "pulseaudio could not be started";
    const auto socket = dir_ / "pulse" / "native";
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "pulseaudio exited at once: " + log_tail();
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!std::filesystem::exists(socket)) return "pulseaudio did not open its socket: " + log_tail();

    pid_t ctl = spawn({*pactl, "set-default-source", "mic"}, env, dir_ / "pactl.log");
    int status = 0;
    if (ctl <= 0 || ::waitpid(ctl, &status, 0) != ctl || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "pactl set-default-source failed";

    for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    return std::nullopt;
  }

  // The sound server dies.
  void crash() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  const std::filesystem::path& fifo() const { return fifo_; }

 private:
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("PULSE_SERVER=")) continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    env.push_back("HOME=" + dir_.string());
    return env;
  }

  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::filesystem::path& log) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  std::string log_tail() const {
    std::ifstream in(dir_ / "pulse.log");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
  }

  std::filesystem::path dir_;
  std::filesystem::path fifo_;
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes 16 kHz 16-bit mono samples into the pipe source, about as fast as they play.
void feed_pipe(const std::filesystem::path& fifo, const std::vector<std::int16_t>& samples) {
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kBlock = 800;  // 50 ms
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - at);
    const auto* p = reinterpret_cast<const char*>(samples.data() + at);
    std::size_t left = n * 2;
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      ASSERT_GT(w, 0);
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    std::this_thread::sleep_for(45ms);
  }
  ::close(fd);
}

// Linear interpolation from `rate` to 16 kHz.
std::vector<float> to_16k(const std::vector<float>& in, std::uint32_t rate) {
  if (rate == 16'000 || in.empty()) return in;
  const double step = static_cast<double>(rate) / 16'000.0;
  std::vector<float> out;
  for (double pos = 0; pos + 1 < static_cast<double>(in.size()); pos += step) {
    const auto i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    out.push_back(static_cast<float>(in[i] * (1.0 - f) + in[i + 1] * f));
  }
  return out;
}

// Normalised correlation of `ref` against `sig` at `lag`, every `stride`-th sample.
double correlation(const std::vector<float>& sig, const std::vector<float>& ref, std::size_t lag, std::size_t stride) {
  double sr = 0, ss = 0, rr = 0;
  for (std::size_t i = 0; i < ref.size() && lag + i < sig.size(); i += stride) {
    sr += static_cast<double>(sig[lag + i]) * ref[i];
    ss += static_cast<double>(sig[lag + i]) * sig[lag + i];
    rr += static_cast<double>(ref[i]) * ref[i];
  }
  return (ss > 0 && rr > 0) ? sr / std::sqrt(ss * rr) : 0.0;
}

// The best correlation over every lag: coarse on every 4th sample, then refined.
double best_correlation(const std::vector<float>& sig, const std::vector<float>& ref) {
  if (sig.size() < ref.size()) return 0.0;
  const std::size_t max_lag = sig.size() - ref.size();
  std::size_t best_lag = 0;
  double best = -1;
  for (std::size_t lag = 0; lag <= max_lag; lag += 4) {
    const double c = correlation(sig, ref, lag, 4);
    if (c > best) best = c, best_lag = lag;
  }
  best = -1;
  for (std::size_t lag = best_lag > 8 ? best_lag - 8 : 0; lag <= std::min(max_lag, best_lag + 8); ++lag)
    best = std::max(best, correlation(sig, ref, lag, 1));
  return best;
}

TEST(PortAudioCapture, RecordsWhatThePipeMicrophonePlays) {
  PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no private PulseAudio: " << *why;

  auto wav = fake::read_wav(std::filesystem::path(PELZAN_TEST_DATA_DIR) / "audio/dictation_hello_16k.wav");
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->sample_rate, 16'000u);

  auto host = portaudio_host();
  auto list = list_microphones(*host, "");
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->devices.empty());
  EXPECT_FALSE(list->effective.empty());

  auto events = std::make_shared<fake::RecordingEmitter>();
  auto loop = std::make_shared<testing::LoopLog>();
  CaptureEnvironment env;
  env.host = host;
  env.events = events;
  env.loop = testing::scripted_loop(loop);
  env.preferred_microphone = [] { return std::string(); };
  env.level_tests = std::make_shared<LevelTestRegistry>();
  auto capture = AudioCapture::with_vad(std::move(env), nullptr);
  ASSERT_TRUE(capture.open()) << "open";
  ASSERT_TRUE(capture.start("scene"));
  ASSERT_TRUE(loop->wait([&] { return !loop->commands.empty(); }));

  std::vector<std::int16_t> played(16'000 * 3 / 10, 0);
  played.insert(played.end(), wav->pcm16.begin(), wav->pcm16.end());
  played.insert(played.end(), 16'000 * 6 / 10, 0);
  feed_pipe(pulse.fifo(), played);
  std::this_thread::sleep_for(500ms);  // the last buffers travel through the sound server

  auto [reply, answer] = core::OneShot<std::vector<float>>::make();
  ASSERT_TRUE(capture.send(CaptureStop{std::move(reply)}));
  auto captured = answer.recv_timeout(*core::system_clock(), 10s);
  ASSERT_TRUE(captured);
  capture.close_microphone();

  const std::uint32_t rate = loop->sample_rate;
  ASSERT_GT(rate, 0u);
  const auto at_16k = to_16k(*captured, rate);
  ASSERT_GT(at_16k.size(), wav->samples.size()) << "captured " << captured->size() << " samples at " << rate << " Hz";
  const double c = best_correlation(at_16k, wav->samples);
  EXPECT_GT(c, 0.9) << "captured " << captured->size() << " samples at " << rate << " Hz";
  EXPECT_TRUE(events->named(kCaptureInterruptedEvent).empty());
}

TEST(PortAudioCapture, ASoundServerThatDiesInterruptsTheRecording) {
  PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no private PulseAudio: " << *why;
  auto events = std::make_shared<fake::RecordingEmitter>();
  auto loop = std::make_shared<testing::LoopLog>();
  CaptureEnvironment env;
  env.host = portaudio_host();
  env.events = events;
  env.loop = testing::scripted_loop(loop);
  env.preferred_microphone = [] { return std::string(); };
  env.level_tests = std::make_shared<LevelTestRegistry>();
  auto capture = AudioCapture::with_vad(std::move(env), nullptr);
  ASSERT_TRUE(capture.open());
  capture.set_session(9);
  ASSERT_TRUE(capture.start("scene"));
  feed_pipe(pulse.fifo(), std::vector<std::int16_t>(8'000, 1000));
  ASSERT_TRUE(loop->wait([&] { return loop->chunks > 0; }));

  pulse.crash();
  ASSERT_TRUE(events->wait_for(kCaptureInterruptedEvent, 1, 10s));
  EXPECT_EQ(events->named(kCaptureInterruptedEvent).at(0).payload, "9");
}

}  // namespace
}  // namespace pelzan::audio
