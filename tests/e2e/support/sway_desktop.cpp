#include "e2e/support/sway_desktop.hpp"
#include "support/env.hpp"

#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using Steady = std::chrono::steady_clock;

constexpr const char* kAccount = "pelzan-sway";
constexpr const char* kConfig = "xwayland force\n";
constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::optional<std::string>& namespace_problem() {
  static std::optional<std::string> problem = std::string("the test program did not enter a private namespace");
  return problem;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The focused node of sway's tree.
const nlohmann::json* focused_node(const nlohmann::json& node) {
  if (node.value("focused", false)) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (!node.contains(key) || !node[key].is_array()) continue;
    for (const auto& child : node[key])
      if (const auto* found = focused_node(child)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> enter_private_desktop_namespace() {
  auto& problem = namespace_problem();
  if (::geteuid() != 0) return problem = std::string("a sway desktop runs as another account, which needs root");
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return problem = std::string("no private mount and network namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return problem = std::string("no private mounts: ") + std::strerror(errno);
  // The source and build trees may stand in /tmp themselves (a clone in a folder of its own):
  // they stay visible in the private /tmp, bound from the machine's through a descriptor of it.
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0 || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    if (old_tmp >= 0) ::close(old_tmp);
    return problem = std::string("no private /tmp: ") + std::strerror(errno);
  }
  std::optional<std::string> kept_trees;
  for (const fs::path& tree : {fs::path(PELZAN_SOURCE_DIR), fs::path(PELZAN_BINARY_DIR)}) {
    const fs::path rel = tree.lexically_normal().lexically_relative("/tmp");
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    const fs::path top = *rel.begin();
    const fs::path inside = fs::path("/tmp") / top;
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top.string();
    std::error_code ec;
    if (fs::exists(inside, ec)) continue;  // already bound for the other tree
    if (::mkdir(inside.c_str(), 0700) != 0 || ::mount(from.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      kept_trees = "the tree " + tree.string() + " cannot be kept in the private /tmp: " + std::strerror(errno);
  }
  ::close(old_tmp);
  if (kept_trees) return problem = *kept_trees;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  if (!up) return problem = std::string("loopback could not be brought up: ") + std::strerror(errno);
  problem.reset();
  return std::nullopt;
}

std::optional<std::string> private_desktop_namespace_problem() { return namespace_problem(); }

std::optional<std::string> sway_unavailable() {
  if (namespace_problem()) return namespace_problem();
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/Xwayland", "/usr/bin/xhost", "/usr/bin/swaymsg", "/usr/sbin/runuser"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
  return std::nullopt;
}

std::expected<std::unique_ptr<SwayDesktop>, std::string> SwayDesktop::start() {
  if (auto why = sway_unavailable()) return std::unexpected(*why);
  if (!::getpwnam(kAccount)) {
    auto made = run_program({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kAccount},
                            {"PATH=" + std::string(kPath)}, "/dev/null");
    if (!made || *made != 0 || !::getpwnam(kAccount)) return std::unexpected(std::string("useradd could not make the account for sway"));
  }
  const passwd* pw = ::getpwnam(kAccount);
  std::unique_ptr<SwayDesktop> d(new SwayDesktop());
  char tmpl[] = "/tmp/pelzan-sway-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  d->runtime_ = tmpl;
  d->uid_ = pw->pw_uid;
  if (::chown(tmpl, pw->pw_uid, pw->pw_gid) != 0 || ::chmod(tmpl, 0700) != 0)
    return std::unexpected(std::string("the runtime folder cannot be given to sway's account: ") + std::strerror(errno));
  const fs::path config = d->runtime_ / "sway.conf";
  std::ofstream(config) << kConfig;
  const fs::path log = d->runtime_ / "sway.log";
  // The X displays already there (another desktop's, or one a stopped Xwayland left behind):
  // this sway's Xwayland is the one that appears.
  std::set<std::string> displays_before;
  {
    std::error_code ec;
    for (fs::directory_iterator it("/tmp/.X11-unix", ec), end; !ec && it != end; it.increment(ec))
      displays_before.insert(it->path().filename().string());
  }
  auto sway = Process::start({"/usr/sbin/runuser", "-u", kAccount, "--", "/usr/bin/env", "-i", "PATH=" + std::string(kPath),
                              "HOME=" + d->runtime_.string(), "XDG_RUNTIME_DIR=" + d->runtime_.string(),
                              "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                              "WLR_HEADLESS_OUTPUTS=1", "/usr/bin/sway", "-c", config.string()},
                             {"PATH=" + std::string(kPath)}, d->runtime_, log);
  if (!sway) return std::unexpected(sway.error());
  d->sway_ = std::move(*sway);
  const bool ready = wait_for(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(d->runtime_, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock")) d->wayland_ = name;
          if (name.starts_with("sway-ipc.")) d->swaysock_ = it->path().string();
        }
        for (fs::directory_iterator it("/tmp/.X11-unix", ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.starts_with("X") && !displays_before.contains(name)) d->x_display_ = ":" + name.substr(1);
        }
        return !d->wayland_.empty() && !d->swaysock_.empty() && !d->x_display_.empty();
      },
      15s);
  if (!ready || !d->sway_->running())
    return std::unexpected("sway did not start with Xwayland:\n" + read_file(log));
  const bool admitted = wait_for(
      [&] {
        auto r = run_program({"/usr/sbin/runuser", "-u", kAccount, "--", "/usr/bin/env", "DISPLAY=" + d->x_display_,
                              "/usr/bin/xhost", "+si:localuser:root"},
                             {"PATH=" + std::string(kPath)}, d->runtime_ / "xhost.log");
        return r && *r == 0;
      },
      15s);
  if (!admitted) return std::unexpected("Xwayland did not let root's clients in:\n" + read_file(d->runtime_ / "xhost.log"));
  return d;
}

SwayDesktop::~SwayDesktop() {
  if (sway_) sway_->stop(Millis(3000));
  std::error_code ec;
  if (!runtime_.empty()) fs::remove_all(runtime_, ec);
}

std::vector<std::string> SwayDesktop::client_env() const {
  return {"PATH=" + std::string(kPath),
          "HOME=" + runtime_.string(),
          "XDG_RUNTIME_DIR=" + runtime_.string(),
          "WAYLAND_DISPLAY=" + wayland_,
          "SWAYSOCK=" + swaysock_,
          "DISPLAY=" + x_display_,
          "XDG_SESSION_TYPE=wayland",
          "XDG_CURRENT_DESKTOP=sway",
          // The program talks to a sway of another account only when told which one.
          "PELZAN_SWAY_PEER_UID=" + std::to_string(uid_)};
}

void SwayDesktop::enter() const {
  for (const std::string& e : client_env()) {
    if (e.starts_with("PATH=") || e.starts_with("HOME=")) continue;  // the test's own
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

std::vector<std::string> SwayDesktop::program_env(const Sandbox& sandbox, const std::vector<std::string>& sound_env) const {
  auto env = sandbox.program_env(x_display_, sound_env);
  env.insert(env.end(), {"WAYLAND_DISPLAY=" + (runtime_ / wayland_).string(), "SWAYSOCK=" + swaysock_,
                         "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=sway",
                         "PELZAN_SWAY_PEER_UID=" + std::to_string(uid_)});
  return env;
}

std::expected<std::string, std::string> SwayDesktop::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/swaymsg", "-s", swaysock_};
  argv.insert(argv.end(), args.begin(), args.end());
  char tmpl[] = "/tmp/pelzan-swaymsg-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  auto r = run_program(argv, client_env(), tmpl, Millis(5000));
  std::string out = read_file(tmpl);
  ::unlink(tmpl);
  if (!r) return std::unexpected(r.error());
  if (*r != 0) return std::unexpected("swaymsg failed: " + out);
  return out;
}

std::expected<void, std::string> SwayDesktop::reload_with(const std::string& extra) const {
  {
    std::ofstream out(runtime_ / "sway.conf", std::ios::trunc);
    out << kConfig << extra;
    if (!out.flush()) return std::unexpected(std::string("cannot write sway's configuration"));
  }
  auto r = swaymsg({"reload"});
  if (!r) return std::unexpected(r.error());
  return {};
}

SwayBindingLog::SwayBindingLog(const SwayDesktop& desktop) {
  char tmpl[] = "/tmp/pelzan-sway-bindings-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  file_ = tmpl;
  auto p = desktop.launch({"swaymsg", "-t", "subscribe", "-m", R"(["binding"])"}, file_);
  if (p) process_ = std::move(*p);
  std::this_thread::sleep_for(300ms);  // subscribed by then
}

SwayBindingLog::~SwayBindingLog() {
  if (process_) process_->stop(Millis(1000));
  std::error_code ec;
  fs::remove(file_, ec);
}

int SwayBindingLog::count(const std::string& command) const {
  const std::string text = read_file(file_), needle = "\"command\": \"" + command + "\"";
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool SwayBindingLog::saw_prefix(const std::string& prefix) const {
  return read_file(file_).find("\"command\": \"" + prefix) != std::string::npos;
}

std::optional<std::string> SwayDesktop::focused_app() const {
  auto tree = swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return std::nullopt;
  const auto j = nlohmann::json::parse(*tree, nullptr, false);
  const nlohmann::json* node = j.is_discarded() ? nullptr : focused_node(j);
  if (!node) return std::nullopt;
  if (node->contains("app_id") && (*node)["app_id"].is_string()) return (*node)["app_id"].get<std::string>();
  if (node->contains("window_properties") && (*node)["window_properties"].is_object())
    return (*node)["window_properties"].value("class", std::string());
  return std::string();
}

std::optional<std::pair<int, int>> SwayDesktop::floating_position(const std::string& x11_class) const {
  auto tree = swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return std::nullopt;
  const auto j = nlohmann::json::parse(*tree, nullptr, false);
  std::optional<std::pair<int, int>> found;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (!node.is_object() || found) return;
    if (node.value("type", std::string()) == "floating_con" && node.contains("window_properties") &&
        node["window_properties"].is_object() && node["window_properties"].value("class", std::string()) == x11_class &&
        node.contains("rect"))
      found = std::pair{node["rect"].value("x", 0), node["rect"].value("y", 0)};
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key) && node[key].is_array())
        for (const auto& child : node[key]) walk(child);
  };
  if (!j.is_discarded()) walk(j);
  return found;
}

bool SwayDesktop::wait_focused(const std::string& app, std::chrono::milliseconds limit) const {
  return wait_for([&] { return focused_app() == app; }, limit);
}

std::expected<std::unique_ptr<Process>, std::string> SwayDesktop::launch(const std::vector<std::string>& argv,
                                                                         const fs::path& log,
                                                                         const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = client_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return Process::start(argv, env, runtime_, log);
}

}  // namespace pelzan::e2e
