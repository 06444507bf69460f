#include "platform/testing/x_session.hpp"
#include "platform/testing/x_display.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

extern char** environ;

namespace pelzan::platform::testing {
namespace {

using namespace std::chrono_literals;

bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string hex_decode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- Child

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(const std::vector<std::string>& argv,
                                                                const std::vector<std::string>& env_overrides,
                                                                const std::string& log_file) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("pipe failed"));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& o : env_overrides)
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) overridden = true;
    if (!overridden) env.emplace_back(kv);
  }
  env.insert(env.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  auto c = std::make_unique<Child>();
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    if (!quits_on_eof_ || !wait_exit(pid_, 2000ms)) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(pid_, 2000ms)) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, 2000ms);
      }
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

Child::~Child() { stop(); }

// ---- XSession

std::expected<std::unique_ptr<XSession>, std::string> XSession::start(Options options) {
  std::unique_ptr<XSession> s(new XSession());
  char tmpl[] = "/tmp/pelzan-xsession-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(std::string("cannot make a temporary folder"));
  s->home_ = tmpl;

  // Xvfb picks a free display number (or takes the one asked for) and writes it to the pipe
  // once it is ready; it ends at once when the number asked for is taken.
  std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  auto launch = [&](std::optional<int> display) -> std::expected<std::string, std::string> {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {"Xvfb"};
    if (display) argv.push_back(":" + std::to_string(*display));
    argv.insert(argv.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                             "-noreset"});
    auto xvfb = Child::spawn(argv, {}, s->home_ + "/xvfb.log");
    ::close(fds[1]);
    if (!xvfb) {
      ::close(fds[0]);
      return std::unexpected(xvfb.error());
    }
    std::string number;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (number.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return std::unexpected(std::string("Xvfb did not start"));
    s->xvfb_ = std::move(*xvfb);
    return number.substr(0, number.find('\n'));
  };
  std::expected<std::string, std::string> number = std::unexpected(std::string("Xvfb did not start"));
  if (options.display_from > 0) {
    // Where the first numbers are taken, a random place in the range spreads parallel runs.
    std::mt19937 pick(std::random_device{}());
    const int first = options.display_from + static_cast<int>(pick() % 20000);
    for (int n = first; n < first + 20 && !number; ++n) number = launch(n);
  } else {
    number = launch(std::nullopt);
  }
  if (!number) return std::unexpected(number.error());
  s->display_ = ":" + *number;

  if (options.window_manager) {
    const bool xfwm4 = options.which == WindowManager::Xfwm4;
    const char* name = xfwm4 ? "xfwm4" : "openbox";
    std::vector<std::string> wm_env = s->child_env();
    if (xfwm4) {
      auto bus = Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {"DISPLAY="},
                              s->home_ + "/dbus.log");
      if (!bus) return std::unexpected(bus.error());
      std::string address;
      pollfd p{(*bus)->stdout_fd(), POLLIN, 0};
      for (char c = 0; ::poll(&p, 1, 10000) > 0 && ::read((*bus)->stdout_fd(), &c, 1) == 1 && c != '\n';) address += c;
      if (address.empty()) return std::unexpected(std::string("the session bus for xfwm4 did not start"));
      s->bus_ = std::move(*bus);
      wm_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    }
    auto wm = xfwm4 ? Child::spawn({"xfwm4", "--compositor=off", "--sm-client-disable"}, wm_env, s->home_ + "/xfwm4.log")
                    : Child::spawn({"openbox", "--sm-disable"}, wm_env, s->home_ + "/openbox.log");
    if (!wm) return std::unexpected(wm.error());
    s->wm_ = std::move(*wm);
    Display* dpy = open_test_display(s->display_);
    if (!dpy) return std::unexpected("cannot open " + s->display_);
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = eventually(
        [&] {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                             &after, &data);
          if (data) XFree(data);
          return type != None;
        },
        10s);
    // A window manager announces itself before it manages new windows, and a window mapped in
    // between is lost: map a probe window until one really appears.
    bool managed = false;
    for (int attempt = 0; up && !managed && attempt < 10; ++attempt) {
      Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
      XSelectInput(dpy, probe, StructureNotifyMask);
      XMapWindow(dpy, probe);
      XFlush(dpy);
      managed = eventually(
          [&] {
            XEvent ev;
            return XCheckTypedWindowEvent(dpy, probe, MapNotify, &ev) == True;
          },
          500ms);
      XDestroyWindow(dpy, probe);
      XSync(dpy, False);
    }
    close_test_display(dpy);
    if (!up || !managed) return std::unexpected(std::string(name) + " did not start");
  }
  return s;
}

std::vector<std::string> XSession::child_env() const {
  return {"DISPLAY=" + display_, "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
          "XDG_CACHE_HOME=" + home_ + "/.cache", "XAUTHORITY=" + home_ + "/.Xauthority"};
}

XSession::~XSession() {
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

// ---- TestWindow

std::expected<std::unique_ptr<TestWindow>, std::string> TestWindow::open(const XSession& session, Options options) {
  std::vector<std::string> argv = {testsupport::in_build(PELZAN_PLATFORM_TEST_CLIENT), "--instance", options.instance, "--class",
                                   options.class_name, "--title", options.title, "--text", options.text};
  if (options.terminal) argv.push_back("--terminal");
  if (!options.takes_pastes) argv.push_back("--no-paste");
  auto child = Child::spawn(argv, session.child_env(), session.home() + "/client.log");
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<TestWindow> w(new TestWindow());
  w->child_ = std::move(*child);
  w->child_->quits_on_eof(true);
  w->reader_ = std::thread([p = w.get()] { p->read_lines(); });
  std::unique_lock l(w->mu_);
  if (!w->cv_.wait_for(l, 10s, [&] { return w->ready_ || w->closed_; }) || !w->ready_) {
    std::string log;
    if (FILE* f = std::fopen((session.home() + "/client.log").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) log += buf;
      std::fclose(f);
    }
    return std::unexpected("the test window did not appear" + (log.empty() ? std::string() : ": " + log));
  }
  return w;
}

TestWindow::~TestWindow() {
  if (child_) child_->stop();
  if (reader_.joinable()) reader_.join();
}

void TestWindow::read_lines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard l(mu_);
      if (line.rfind("ready ", 0) == 0) {
        id_ = std::stoull(line.substr(6), nullptr, 16);
        ready_ = true;
      } else if (line.rfind("text ", 0) == 0 || line == "text") {
        text_ = hex_decode(line.size() > 5 ? std::string_view(line).substr(5) : std::string_view());
      } else if (line.rfind("key ", 0) == 0) {
        keys_.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(4), nullptr, 16)));
        events_.push_back(line);
      } else if (line.rfind("paste ", 0) == 0) {
        events_.push_back(line);
      } else if (line.rfind("selected ", 0) == 0) {
        ++selections_;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string TestWindow::text() const {
  std::lock_guard l(mu_);
  return text_;
}

std::string TestWindow::describe() const {
  std::lock_guard l(mu_);
  std::string out = "text \"" + text_ + "\"; keys and pastes:";
  for (const auto& e : events_) out += " [" + e + "]";
  return out;
}

bool TestWindow::wait_for_text(std::string_view expected, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return text_ == expected; });
}

std::vector<std::uint32_t> TestWindow::keys() const {
  std::lock_guard l(mu_);
  return keys_;
}

bool TestWindow::wait_for_key(std::uint32_t keysym, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (auto k : keys_)
      if (k == keysym) return true;
    return false;
  });
}

bool TestWindow::select(std::size_t start, std::size_t length) {
  std::unique_lock l(mu_);
  int before = selections_;
  std::string cmd = "select " + std::to_string(start) + " " + std::to_string(length) + "\n";
  if (::write(child_->stdin_fd(), cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return false;
  return cv_.wait_for(l, 5s, [&] { return selections_ > before; });
}

std::string describe(const WindowGeometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at (" + std::to_string(g.x) + ", " +
         std::to_string(g.y) + ")";
}

WindowGeometry window_geometry(const std::string& display, std::uint64_t window) {
  WindowGeometry g;
  Display* d = open_test_display(display);
  if (!d) return g;
  const auto w = static_cast<::Window>(window);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a)) {
    g.width = a.width;
    g.height = a.height;
    ::Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  }
  close_test_display(d);
  return g;
}

}  // namespace pelzan::platform::testing
