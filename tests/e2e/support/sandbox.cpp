#include "e2e/support/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>
#include <utility>

#include "config/app_config.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "history/commands.hpp"
#include "settings/settings.hpp"

namespace pelzan::e2e {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ---- fixtures -------------------------------------------------------------------------------

fs::path fixture_dir() { return fs::path(PELZAN_SOURCE_DIR) / "tests" / "e2e" / "data"; }

std::vector<std::string> fixture_sentences() {
  std::ifstream in(fixture_dir() / "sentences.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string fixture_text() {
  std::string out;
  for (const auto& s : fixture_sentences()) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string normalise_words(std::string_view text) {
  std::string out;
  bool space = false;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '\'' || c >= 0x80) {
      if (space && !out.empty()) out += ' ';
      space = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      space = true;
    }
  }
  return out;
}

std::string run_together(std::string_view text) {
  std::string out = normalise_words(text);
  std::erase(out, ' ');
  return out;
}

double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  return testsupport::word_error_rate(normalise_words(reference), normalise_words(hypothesis));
}

fs::path shipped_english_model() {
  return fs::path(PELZAN_BINARY_DIR) / "resources" / "models" / "pocketsphinx-en-us-F32.gguf";
}

std::expected<void, std::string> write_grammar_model(const fs::path& file, const fs::path& grammar) {
  gguf_writer::GgufBuilder b;
  b.add_string("general.architecture", "pocketsphinx")
      .add_string("general.name", "PocketSphinx English (dictation fixture grammar)")
      .add_string("stt.variant", "en-us")
      .add_string_array("general.languages", {"en"})
      .add_bool("stt.capability.streaming", true)
      .add_bool("stt.capability.translate", false)
      .add_bool("stt.capability.lang_detect", false)
      .add_string("pocketsphinx.grammar", grammar.string());
  auto written = b.write_file(file);
  if (!written) return std::unexpected(written.error());
  return {};
}

fs::path program_path() {
  if (const char* other = std::getenv("PELZAN_E2E_PROGRAM"); other && *other) return fs::path(other);
  return fs::path(testsupport::in_build(PELZAN_PROGRAM));
}

// ---- processes and logs -----------------------------------------------------------------------

std::expected<std::unique_ptr<Process>, std::string> Process::start(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& env,
                                                                    const fs::path& cwd, const fs::path& output) {
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that a stop also reaches what it started (WebKit's processes).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  return p;
}

void Process::reap(int status) {
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  pid_ = -1;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

bool Process::stop(Millis grace) {
  if (!running()) return true;
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  auto wait = [&](Millis limit) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      if (!running()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return !running();
  };
  const bool ended = wait(grace);
  if (!ended) {
    ::kill(-group, SIGKILL);
    wait(5000ms);
  }
  // Whatever the program left behind in its group (web processes) goes with it.
  ::kill(-group, SIGKILL);
  return ended;
}

Process::~Process() { stop(Millis(3000)); }

std::expected<int, std::string> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const fs::path& output, Millis timeout) {
  auto p = Process::start(argv, env, {}, output);
  if (!p) return std::unexpected(p.error());
  const auto end = Steady::now() + timeout;
  while ((*p)->running()) {
    if (Steady::now() >= end) {
      (*p)->stop(Millis(1000));
      return std::unexpected(argv[0] + " did not finish in time");
    }
    std::this_thread::sleep_for(10ms);
  }
  return (*p)->exit_code().value_or(-1);
}

void LogWatch::add(fs::path file) { sources_.push_back(Source{std::move(file)}); }

void LogWatch::poll() {
  for (auto& s : sources_) {
    std::ifstream in(s.file, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    if (size < s.offset) s.offset = 0;  // rolled over
    if (size == s.offset) continue;
    in.seekg(static_cast<std::streamoff>(s.offset));
    std::string chunk(size - s.offset, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    s.offset += chunk.size();
    s.pending += chunk;
    std::size_t nl;
    while ((nl = s.pending.find('\n')) != std::string::npos) {
      lines_.push_back(s.pending.substr(0, nl));
      s.lines.push_back(lines_.back());
      s.pending.erase(0, nl + 1);
    }
  }
}

std::size_t LogWatch::mark() {
  poll();
  return lines_.size();
}

std::optional<std::size_t> LogWatch::index_of(std::string_view needle, std::size_t from) {
  poll();
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].find(needle) != std::string::npos) return i;
  return std::nullopt;
}

std::optional<std::string> LogWatch::wait_for(std::string_view needle, Millis timeout, std::size_t from) {
  const auto end = Steady::now() + timeout;
  for (;;) {
    if (auto i = index_of(needle, from)) return lines_[*i];
    if (Steady::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> LogWatch::lines_with(std::string_view needle, std::size_t from) {
  poll();
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].find(needle) != std::string::npos) out.push_back(lines_[i]);
  return out;
}

std::string LogWatch::tail(std::size_t n) {
  poll();
  std::string out;
  for (const auto& s : sources_) {
    if (s.lines.empty()) continue;
    out += "--- " + s.file.filename().string() + " ---\n";
    for (std::size_t i = s.lines.size() > n ? s.lines.size() - n : 0; i < s.lines.size(); ++i) out += s.lines[i] + "\n";
  }
  return out;
}

// ---- sound --------------------------------------------------------------------------------------

namespace {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string system_path() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p ? p : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace

std::expected<std::unique_ptr<PrivatePulse>, std::string> PrivatePulse::start(const fs::path& dir) {
  const auto pulseaudio = find_program("pulseaudio"), pactl = find_program("pactl");
  if (!pulseaudio || !pactl) return std::unexpected(std::string("pulseaudio and pactl are not installed"));
  std::unique_ptr<PrivatePulse> p(new PrivatePulse());
  p->dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  p->fifo_ = dir / "mic.fifo";
  const std::string pipe_source =
      "module-pipe-source source_name=mic file=" + p->fifo_.string() + " format=s16le rate=16000 channels=1";
  std::vector<std::string> env = {system_path(), "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                  "XDG_CONFIG_HOME=" + (dir / "config").string(), "LANG=C.UTF-8"};
  auto daemon = Process::start({*pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--log-target=stderr", "-L", "module-native-protocol-unix", "-L", "module-null-sink",
                                "-L", pipe_source, "-L", "module-always-sink"},
                               env, dir, dir / "pulse.log");
  if (!daemon) return std::unexpected(daemon.error());
  p->daemon_ = std::move(*daemon);
  const auto socket = dir / "pulse" / "native";
  const auto end = Steady::now() + 10s;
  while (!fs::exists(socket) || !fs::exists(p->fifo_)) {
    if (!p->daemon_->running()) return std::unexpected("pulseaudio exited at once: " + file_text(dir / "pulse.log"));
    if (Steady::now() >= end) return std::unexpected("pulseaudio did not open its socket: " + file_text(dir / "pulse.log"));
    std::this_thread::sleep_for(20ms);
  }
  auto env_ctl = env;
  env_ctl.push_back("PULSE_SERVER=unix:" + socket.string());
  auto set = run_program({*pactl, "set-default-source", "mic"}, env_ctl, dir / "pactl.log");
  if (!set || *set != 0) return std::unexpected("pactl set-default-source mic failed: " + file_text(dir / "pactl.log"));
  return p;
}

std::vector<std::string> PrivatePulse::client_env() const {
  return {"XDG_RUNTIME_DIR=" + dir_.string(), "PULSE_SERVER=unix:" + (dir_ / "pulse" / "native").string()};
}

PrivatePulse::~PrivatePulse() {
  if (daemon_) daemon_->stop(Millis(3000));
}

std::expected<void, std::string> PrivatePulse::listen() {
  if (listening()) return {};
  const auto parec = find_program("parec");
  if (!parec) return std::unexpected(std::string("parec is not installed"));
  std::vector<std::string> env = {system_path(), "HOME=" + dir_.string(), "LANG=C.UTF-8"};
  for (const auto& e : client_env()) env.push_back(e);
  // The source's own format, so that the server converts nothing for it.
  auto p = Process::start({*parec, "--raw", "-d", "mic", "--format=s16le", "--rate=16000", "--channels=1"}, env, dir_,
                          "/dev/null");
  if (!p) return std::unexpected("cannot start parec: " + p.error());
  listener_ = std::move(*p);
  // Recording once the server lists a source output (its stream on "mic").
  auto pactl = find_program("pactl");
  const auto end = Steady::now() + 10s;
  for (;;) {
    if (!listener_->running()) return std::unexpected(std::string("parec ended at once"));
    if (pactl) {
      const fs::path out = dir_ / "pactl-outputs.txt";
      std::error_code ec;
      fs::remove(out, ec);
      auto listed = run_program({*pactl, "list", "short", "source-outputs"}, env, out);
      if (listed && *listed == 0 && !file_text(out).empty()) return {};
    }
    if (Steady::now() >= end) return std::unexpected(std::string("parec did not start recording from the source"));
    std::this_thread::sleep_for(20ms);
  }
}

std::expected<std::unique_ptr<MicFeeder>, std::string> MicFeeder::start(const fs::path& fifo, MicMode mode) {
  std::unique_ptr<MicFeeder> f(new MicFeeder());
  f->mode_ = mode;
  // Read-write: the open never waits for a reader, and a write never fails for want of one.
  // Non-blocking: while nobody records, the sound server stops reading the pipe, and the
  // feeder must go on keeping time rather than wait for room.
  f->fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (f->fd_ < 0) return std::unexpected("cannot open " + fifo.string() + ": " + std::strerror(errno));
  f->thread_ = std::thread([p = f.get()] { p->run(); });
  return f;
}

MicFeeder::~MicFeeder() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::size_t MicFeeder::queue(std::span<const std::int16_t> samples, Steady::time_point at) {
  std::lock_guard l(mu_);
  const std::size_t id = clips_.size();
  clips_.push_back(Spoken{.planned = at, .samples = samples.size()});
  queue_.push_back(Clip{std::vector<std::int16_t>(samples.begin(), samples.end()), 0, id});
  if (samples.empty()) clips_.back().began = clips_.back().ended = at;
  if (samples.empty()) queue_.pop_back();
  return id;
}

std::size_t MicFeeder::say(std::span<const std::int16_t> samples) { return queue(samples, Steady::now()); }

std::size_t MicFeeder::say_at(std::span<const std::int16_t> samples, Steady::time_point at) { return queue(samples, at); }

Spoken MicFeeder::spoken(std::size_t n) {
  std::lock_guard l(mu_);
  return n < clips_.size() ? clips_[n] : Spoken{};
}

std::optional<Spoken> MicFeeder::wait_said(std::size_t n, Millis timeout) {
  std::unique_lock l(mu_);
  if (n >= clips_.size()) return std::nullopt;
  if (!cv_.wait_for(l, timeout, [&] { return clips_[n].done(); })) return std::nullopt;
  return clips_[n];
}

bool MicFeeder::spoken() const { return queue_.empty() && !speech_in_block_ && heard_ >= speech_end_; }

bool MicFeeder::wait_spoken(Millis timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return spoken(); });
}

void MicFeeder::hush() {
  std::unique_lock l(mu_);
  hush_ = true;
  cv_.wait(l, [&] { return !hush_; });
}

bool MicFeeder::fill(std::vector<std::int16_t>& block, Steady::time_point at, std::vector<Touch>& touched) {
  constexpr auto kSample = std::chrono::duration<double>(1.0 / 16000);
  std::fill(block.begin(), block.end(), std::int16_t{0});
  touched.clear();
  std::size_t filled = 0;
  while (filled < block.size() && !queue_.empty()) {
    Clip& c = queue_.front();
    Touch t{.id = c.id, .begins = c.pos == 0};
    if (c.pos == 0) {
      const Steady::time_point planned = clips_[c.id].planned;
      std::size_t offset = 0;
      if (planned > at) offset = static_cast<std::size_t>(std::chrono::duration<double>(planned - at) / kSample);
      if (offset >= block.size()) break;  // it begins in a later block
      filled = std::max(filled, offset);
    }
    t.first = filled;
    t.count = std::min(block.size() - filled, c.samples.size() - c.pos);
    std::copy_n(c.samples.begin() + static_cast<std::ptrdiff_t>(c.pos), t.count,
                block.begin() + static_cast<std::ptrdiff_t>(filled));
    c.pos += t.count;
    filled += t.count;
    t.ends = c.pos == c.samples.size();
    touched.push_back(t);
    if (t.ends) queue_.pop_front();
  }
  return !touched.empty();
}

void MicFeeder::run() {
  constexpr std::size_t kBlock = 160;  // 10 ms of 16 kHz mono
  constexpr std::size_t kBlockBytes = kBlock * sizeof(std::int16_t);
  constexpr auto kPeriod = 10ms;
  // In real time a hold-up shorter than this is caught up with; a longer one starts again.
  constexpr auto kCatchUp = 300ms;
  auto at_sample = [](Steady::time_point t, std::size_t i) {
    return t + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(double(i) / 16000));
  };
  std::vector<std::int16_t> block(kBlock);
  std::vector<Touch> touched;      // the clips of the block being written
  std::size_t sent = kBlockBytes;  // bytes of `block` already in the pipe
  std::uint64_t bytes_in = 0;      // every byte this feeder put into the pipe
  // What the block just written did to its clips: written at `out`, `late` behind its schedule.
  auto account = [&](Steady::time_point out, Millis late, bool taken) {
    for (const Touch& t : touched) {
      Spoken& c = clips_[t.id];
      if (t.begins) c.began = at_sample(out, t.first);
      if (t.ends) c.ended = at_sample(out, t.first + t.count);
      c.most_late = std::max(c.most_late, late);
      if (!taken) c.lost += t.count;
    }
  };
  auto next = Steady::now();
  std::unique_lock l(mu_);
  for (;;) {
    if (quit_) return;
    if (hush_) {
      // Nothing said so far is heard any more: the queue, the block begun and what lies unread
      // in the pipe go (the pipe starts again on a whole sample).
      for (const Clip& c : queue_) {
        clips_[c.id].lost += c.samples.size() - c.pos;
        if (!clips_[c.id].ended) clips_[c.id].ended = Steady::now();
      }
      for (const Touch& t : touched)
        if (!clips_[t.id].ended) clips_[t.id].ended = Steady::now();
      queue_.clear();
      touched.clear();
      speech_in_block_ = false;
      sent = kBlockBytes;
      char sink[4096];
      for (;;) {
        const ssize_t r = ::read(fd_, sink, sizeof sink);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
      }
      hush_ = false;
      cv_.notify_all();
    }
    if (mode_ == MicMode::RealTime) {
      // Every block due by now goes out, or is lost, each filled for its own moment.
      if (Steady::now() - next > kCatchUp) next = Steady::now();
      while (next <= Steady::now()) {
        const bool speech = fill(block, next, touched);
        ssize_t w;
        do w = ::write(fd_, block.data(), kBlockBytes);
        while (w < 0 && errno == EINTR);
        const auto out = Steady::now();
        const bool taken = w == static_cast<ssize_t>(kBlockBytes);  // a write this small is all or nothing
        if (taken) {
          bytes_in += kBlockBytes;
          written_ = bytes_in / sizeof(std::int16_t);
          if (speech) speech_end_ = bytes_in;
        }
        account(out, std::chrono::duration_cast<Millis>(out - next), taken);
        touched.clear();
        next += kPeriod;
      }
    } else {
      if (sent == kBlockBytes) {
        speech_in_block_ = fill(block, Steady::now(), touched);
        sent = 0;
      }
      const auto* bytes = reinterpret_cast<const char*>(block.data());
      while (sent < kBlockBytes) {
        const ssize_t w = ::write(fd_, bytes + sent, kBlockBytes - sent);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // no room (EAGAIN): the reader is behind or nobody records
        sent += static_cast<std::size_t>(w);
        bytes_in += static_cast<std::uint64_t>(w);
        written_ = bytes_in / sizeof(std::int16_t);
      }
      if (sent == kBlockBytes) {
        account(Steady::now(), Millis(0), true);
        touched.clear();
        if (speech_in_block_) speech_end_ = bytes_in;
        speech_in_block_ = false;
      } else if (sent == 0 && !speech_in_block_) {
        sent = kBlockBytes;  // silence nobody takes is lost; a block begun is finished, to keep whole samples
      }
      next += kPeriod;
      const auto now = Steady::now();
      if (next < now) next = now + kPeriod;  // held up: start again from now, never catch up
    }
    int left = 0;
    if (::ioctl(fd_, FIONREAD, &left) == 0 && left >= 0) heard_ = bytes_in - static_cast<std::uint64_t>(left);
    cv_.notify_all();
    cv_.wait_until(l, next, [&] { return quit_ || hush_; });
  }
}

// ---- the sandbox --------------------------------------------------------------------------------

namespace {

std::expected<void, std::string> write_file(const fs::path& p, std::string_view text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected("cannot write " + p.string());
  return {};
}

// Runs `fn` with XDG_DATA_HOME and HOME of this process pointed into the sandbox, so that the
// program's own libraries prepare files where the program will look for them.
template <typename F>
auto with_data_home(const fs::path& home, const fs::path& data_home, F&& fn) {
  std::optional<std::string> old_data, old_home;
  if (const char* v = std::getenv("XDG_DATA_HOME")) old_data = v;
  if (const char* v = std::getenv("HOME")) old_home = v;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  auto result = fn();
  if (old_data) ::setenv("XDG_DATA_HOME", old_data->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  if (old_home) ::setenv("HOME", old_home->c_str(), 1); else ::unsetenv("HOME");
  return result;
}

// A bound loopback port of its own, listening when `listening`; the socket and its base address.
std::expected<std::pair<int, std::string>, std::string> loopback_port(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 64) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("cannot bind a loopback port"));
  }
  return std::pair{fd, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

}  // namespace

std::expected<std::unique_ptr<Sandbox>, std::string> Sandbox::create(const SandboxOptions& options) {
  std::unique_ptr<Sandbox> s(new Sandbox());
  char tmpl[] = "/tmp/pelzan-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(std::string("cannot make a temporary folder"));
  s->root_ = tmpl;
  s->extra_env_ = options.program_env;
  s->cpus_ = options.cpus;
  if (auto r = s->prepare(options); !r) return std::unexpected(r.error());
  if (options.arrange) options.arrange(*s);
  return s;
}

Sandbox::~Sandbox() {
  if (closed_socket_ >= 0) ::close(closed_socket_);
  if (silent_socket_ >= 0) ::close(silent_socket_);
  if (!root_.empty() && std::getenv("PELZAN_E2E_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::expected<void, std::string> Sandbox::prepare(const SandboxOptions& options) {
  std::error_code ec;
  std::vector<fs::path> dirs = {home(), data_home(), work_dir(), runtime_dir(), root_ / "config",
                                 root_ / "cache"};
  if (!options.empty_data) {
    dirs.push_back(user_data_dir() / "models");
    dirs.push_back(app_data_dir());
  }
  for (const auto& d : dirs) {
    fs::create_directories(d, ec);
    if (ec) return std::unexpected("cannot create " + d.string() + ": " + ec.message());
  }
  fs::permissions(runtime_dir(), fs::perms::owner_all, ec);

  // A loopback port that is bound and never listens: every connection is refused at once.
  auto closed = loopback_port(false);
  if (!closed) return std::unexpected(closed.error());
  std::tie(closed_socket_, closed_base_) = *closed;
  // One that listens and never accepts: the system takes the connections and the request, and
  // nothing ever answers.
  auto silent = loopback_port(true);
  if (!silent) return std::unexpected(silent.error());
  std::tie(silent_socket_, silent_base_) = *silent;

  // The program finds its resources beside itself, as it does on a user's machine: the sandbox
  // puts nothing beside its working directory (the empty home folder).
  if (!fs::exists(shipped_english_model()))
    return std::unexpected("the English model is missing: " + shipped_english_model().string());

  if (options.empty_data) {
    model_key_ = std::string(config::kShippedAsrModelId) + "-" + std::string(config::kShippedAsrModelQuantization);
    return {};
  }

  // The active recognition model, in the model storage folder.
  config::AppConfig cfg = config::default_app_config();
  if (options.model == "grammar") {
    model_key_ = "pocketsphinx-en-us-grammar-F32";
    if (auto w = write_grammar_model(user_data_dir() / "models" / (model_key_ + ".gguf"), fixture_dir() / "sentences.gram"); !w)
      return std::unexpected(w.error());
    cfg.global_model_config.asr_model = config::ModelRef{"pocketsphinx-en-us-grammar", std::string("F32")};
  } else {
    model_key_ = "pocketsphinx-en-us-F32";
    fs::copy_file(shipped_english_model(), user_data_dir() / "models" / shipped_english_model().filename(), ec);
    if (ec) return std::unexpected("cannot copy the English model: " + ec.message());
    cfg.global_model_config.asr_model = config::ModelRef{"pocketsphinx-en-us", std::string("F32")};
  }
  cfg.tutorial_completed = true;
  cfg.check_updates = false;
  cfg.auto_start = false;
  cfg.log_level = "info";
  // English text stays as recognised (no script conversion target for Latin letters matters,
  // but the dictation is English).
  if (auto w = write_file(user_data_dir() / "config.json", config::config_file_text(cfg)); !w) return w;

  // Preferences: paste straight away (no review card), no cloud decisions, the cloud base on
  // the refusing port, Right Ctrl as the hold key.
  settings::PelzanSettings prefs = settings::default_settings();
  prefs.review_before_paste = false;
  prefs.always_show_review_card = false;
  prefs.review_on_blanks = false;
  prefs.leave_blanks_enabled = false;
  prefs.feedforward_enabled = false;
  prefs.classify_memory = false;
  prefs.telemetry_enabled = false;
  prefs.memory_sync_enabled = false;
  prefs.cloud_dictation_decision_enabled = false;
  prefs.notify_update_available = false;
  prefs.trackpad_enabled = false;
  prefs.cursor_context_enabled = false;
  prefs.auto_learn_edits = false;
  prefs.recording_audio_mode = "off";
  prefs.cloud.api_base = closed_base_;
  if (auto w = write_file(app_data_dir() / "pelzan-settings.json", settings::settings_to_json(prefs, settings::JsonForm::Pretty)); !w)
    return w;

  // Audio history on: the history keeps every dictation's audio.
  auto stored = with_data_home(home(), data_home(), [] { return history::set_audio_history_enabled(true); });
  if (!stored) return std::unexpected("cannot switch audio history on: " + stored.error());
  if (options.history_bytes) {
    if (auto w = write_file(history_db(), *options.history_bytes); !w) return w;
  }
  return {};
}

std::vector<std::string> Sandbox::program_command(const fs::path& program) const {
  if (!cpus_) return {program.string()};
  return {find_program("taskset").value_or("taskset"), "-c", *cpus_, program.string()};
}

std::optional<std::string> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() < 2) return std::nullopt;
  return std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
}

std::vector<std::string> Sandbox::program_env(const std::string& display, const std::vector<std::string>& sound_env) const {
  std::vector<std::string> env = {
      system_path(),
      "LANG=C.UTF-8",
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "HOME=" + home().string(),
      "XDG_DATA_HOME=" + data_home().string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XAUTHORITY=" + (home() / ".Xauthority").string(),
      "NO_AT_BRIDGE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "SPDLOG_LEVEL=info",
      "PELZAN_API_BASE=" + closed_base_,
      "PELZAN_WEB_BASE=" + closed_base_,
      "PELZAN_UPDATE_URL=" + closed_base_ + "/v1/updates",
      "no_proxy=*",
  };
  env.insert(env.end(), sound_env.begin(), sound_env.end());
  // The program is not a sanitizer build, but a test binary that is passes its options on.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // The options' own entries take the place of the sandbox's of the same name.
  for (const auto& extra : extra_env_) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

std::expected<std::vector<StoredDictation>, std::string> read_history(const fs::path& db_path) {
  std::vector<StoredDictation> out;
  if (!fs::exists(db_path)) return out;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + db_path.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open history.db: " + e);
  }
  sqlite3_busy_timeout(db, 2000);
  const char* sql =
      "SELECT h.id, h.content, length(a.wav), a.duration_ms, a.wav, h.timestamp FROM history h "
      "LEFT JOIN history_audio a ON a.history_id = h.id ORDER BY h.timestamp";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    // A database without the audio table yet: the records alone.
    if (sqlite3_prepare_v2(db, "SELECT id, content, NULL, NULL, NULL, timestamp FROM history ORDER BY timestamp", -1, &st, nullptr) != SQLITE_OK) {
      std::string e = sqlite3_errmsg(db);
      sqlite3_close(db);
      return std::unexpected("cannot read history.db: " + e);
    }
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    StoredDictation d;
    d.id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    d.content = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (sqlite3_column_type(st, 2) != SQLITE_NULL) d.audio_bytes = sqlite3_column_int64(st, 2);
    if (sqlite3_column_type(st, 3) != SQLITE_NULL) d.audio_duration_ms = sqlite3_column_int64(st, 3);
    // The program's WAV: a 44-byte header, then 16 kHz mono 16-bit samples.
    if (sqlite3_column_type(st, 4) == SQLITE_BLOB && sqlite3_column_bytes(st, 4) > 44) {
      const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 4));
      const std::size_t n = (static_cast<std::size_t>(sqlite3_column_bytes(st, 4)) - 44) / 2;
      d.audio.resize(n);
      for (std::size_t i = 0; i < n; ++i) d.audio[i] = static_cast<std::int16_t>(b[44 + 2 * i] | b[45 + 2 * i] << 8);
    }
    d.timestamp_ms = sqlite3_column_int64(st, 5);
    out.push_back(std::move(d));
  }
  std::string e = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!e.empty()) return std::unexpected("cannot read history.db: " + e);
  return out;
}

}  // namespace pelzan::e2e
