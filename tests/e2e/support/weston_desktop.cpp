#include "e2e/support/weston_desktop.hpp"

#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/support/sway_desktop.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<std::string> weston_unavailable() {
  if (auto why = private_desktop_namespace_problem()) return why;
  for (const char* tool : {"/usr/bin/weston", "/usr/bin/Xwayland", "/usr/bin/Xvfb"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
  return std::nullopt;
}

std::expected<std::unique_ptr<WestonDesktop>, std::string> WestonDesktop::start() {
  if (auto why = weston_unavailable()) return std::unexpected(*why);
  // weston binds the X socket itself (Xwayland starts at the first client) but does not make
  // its folder, which the private /tmp lacks.
  if (::mkdir("/tmp/.X11-unix", 01777) != 0 && errno != EEXIST)
    return std::unexpected(std::string("/tmp/.X11-unix: ") + std::strerror(errno));
  (void)::chmod("/tmp/.X11-unix", 01777);
  std::unique_ptr<WestonDesktop> d(new WestonDesktop());
  auto outer = platform::testing::XSession::start({.window_manager = false, .width = 1280, .height = 800, .display_from = 10});
  if (!outer) return std::unexpected("Xvfb for weston's window: " + outer.error());
  d->outer_ = std::move(*outer);
  char tmpl[] = "/tmp/pelzan-weston-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  d->runtime_ = tmpl;
  const fs::path log = d->runtime_ / "weston.log";
  auto weston = Process::start({"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman", "--width=1280", "--height=800",
                                "--xwayland", "--socket=wayland-1", "--idle-time=0", "--no-config"},
                               {"PATH=" + std::string(kPath), "HOME=" + d->runtime_.string(),
                                "XDG_RUNTIME_DIR=" + d->runtime_.string(), "DISPLAY=" + d->outer_->display()},
                               d->runtime_, log);
  if (!weston) return std::unexpected(weston.error());
  d->weston_ = std::move(*weston);
  const auto end = Steady::now() + 15s;
  for (;;) {
    std::error_code ec;
    if (d->x_display_.empty())
      for (fs::directory_iterator it("/tmp/.X11-unix", ec), stop; !ec && it != stop; it.increment(ec))
        if (const std::string name = it->path().filename().string();
            name.starts_with("X") && ":" + name.substr(1) != d->outer_->display())
          d->x_display_ = ":" + name.substr(1);
    if (!d->x_display_.empty() && fs::exists(d->wayland_socket(), ec)) {
      // The first X client starts Xwayland; it is there once one gets in.
      if (Display* x = ::XOpenDisplay(d->x_display_.c_str())) {
        ::XCloseDisplay(x);
        break;
      }
    }
    if (!d->weston_->running() || Steady::now() >= end)
      return std::unexpected("weston did not start with Xwayland:\n" + read_text(log));
    std::this_thread::sleep_for(50ms);
  }
  return d;
}

const std::string& WestonDesktop::seat_display() const { return outer_->display(); }

WestonDesktop::~WestonDesktop() {
  if (weston_) weston_->stop(Millis(3000));
  outer_.reset();
  std::error_code ec;
  if (!runtime_.empty()) fs::remove_all(runtime_, ec);
}

std::string WestonDesktop::log_tail() const {
  const std::string all = read_text(runtime_ / "weston.log");
  return "weston's log:\n" + (all.size() > 3000 ? all.substr(all.size() - 3000) : all);
}

std::vector<std::string> WestonDesktop::client_env() const {
  return {"PATH=" + std::string(kPath), "HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
          "WAYLAND_DISPLAY=wayland-1", "DISPLAY=" + x_display_};
}

std::expected<std::unique_ptr<Process>, std::string> WestonDesktop::launch(const std::vector<std::string>& argv,
                                                                           const fs::path& log,
                                                                           const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = client_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return Process::start(argv, env, runtime_, log);
}

}  // namespace pelzan::e2e
