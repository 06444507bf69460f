#include "gtk_env.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "framework/plugin.hpp"

namespace pelzan::framework::testing {

std::optional<std::vector<std::uint8_t>> TestAssets::get(std::string_view path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

std::shared_ptr<TestAssets> test_pages() {
  auto a = std::make_shared<TestAssets>();
  const std::string shell =
      R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/assets/page.js"></script></head><body>{}</body></html>)";
  a->files["/index.html"] = fmt::format(fmt::runtime(shell), "main");
  a->files["/float.html"] = fmt::format(fmt::runtime(shell), "float");
  a->files["/assets/page.js"] = R"JS(
const b = window.__PELZAN_BRIDGE__;
b.runCallback = (id, data) => { b.invoke("plugin:gtktest|delivered", { callback: id, data }); };
b.invoke("plugin:gtktest|ready", {});
)JS";
  a->files["/assets/probe.js"] = "export const value = 42;\n";
  return a;
}

namespace {
// A page of its own starts a web process (and the first one the network process): on a loaded
// machine that alone has taken longer than ten seconds. Only a page that never loads waits so long.
constexpr std::chrono::seconds kPageLoadWait{90};
}  // namespace

std::future<void> on_gtk_thread(std::function<void()> job) {
  struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> jobs;
    std::thread thread;
  };
  // Never joined: the thread ends with the process.
  static Host* host = [] {
    auto* h = new Host();
    h->thread = std::thread([h] {
      for (;;) {
        std::unique_lock g(h->m);
        h->cv.wait(g, [h] { return !h->jobs.empty(); });
        auto task = std::move(h->jobs.front());
        h->jobs.pop_front();
        g.unlock();
        task();
      }
    });
    h->thread.detach();
    return h;
  }();
  std::packaged_task<void()> task(std::move(job));
  auto f = task.get_future();
  {
    std::lock_guard g(host->m);
    host->jobs.push_back(std::move(task));
  }
  host->cv.notify_one();
  return f;
}

// GTK and WebKit keep recent files, site data and caches under the user's folders: the tests'
// go to the scratch folder, never to the home of whoever runs them. Set as the program starts,
// so that a test that names folders of its own before its first window still has them.
static const struct ScratchHome {
  ScratchHome() {
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "home-data"}, std::pair{"XDG_CONFIG_HOME", "home-config"},
                                    std::pair{"XDG_CACHE_HOME", "home-cache"}})
      ::setenv(name, (scratch_dir() / sub).c_str(), 1);
  }
  // Whatever the desktop below did not remove (it removes the scratch folder when it ran).
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} scratch_home;

static platform::testing::XSession::Options& desktop_options() {
  static platform::testing::XSession::Options options;
  return options;
}

void configure_desktop(platform::testing::XSession::Options options) { desktop_options() = options; }

const platform::testing::XSession* desktop(std::string* error) {
  static auto session = [] {
    auto s = platform::testing::XSession::start(desktop_options());
    if (s) {
      ::setenv("DISPLAY", (*s)->display().c_str(), 1);
      ::setenv("GDK_BACKEND", "x11", 1);
      auto runtime = std::filesystem::temp_directory_path() / fmt::format("pelzan-gtk-test-{}", ::getpid());
      std::filesystem::create_directories(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      // Made before the bus below, so gone after it when the test program ends.
      static const struct RemovedAtExit {
        std::filesystem::path dir;
        ~RemovedAtExit() {
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
        }
      } removed_at_exit{runtime};
      // A session bus of the desktop's own (no host of trays or notifications on it), and an
      // xdg-open that only notes what it was given.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      static std::unique_ptr<platform::testing::Child> bus;
      auto daemon = platform::testing::Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {},
                                                    (runtime / "dbus.log").string());
      if (daemon) {
        std::string address;
        char c = 0;
        while (::read((*daemon)->stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
        if (!address.empty()) {
          ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
          bus = std::move(*daemon);
        }
      }
      const auto bin = runtime / "bin";
      std::filesystem::create_directories(bin);
      {
        std::ofstream f(bin / "xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (runtime / "opened.log").string() << "'\n";
      }
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
      const char* path = std::getenv("PATH");
      ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    return s;
  }();
  if (!session) {
    if (error) *error = session.error();
    return nullptr;
  }
  return session->get();
}

void add_echo_command(Builder& b) {
  b.invoke_handler([](Invocation& inv) {
    if (inv.command != "echo") return false;
    inv.responder.resolve_json(std::string(inv.payload.json_text()));
    return true;
  });
}

Harness::Configure two_window_app(Harness::Configure extra, bool bounded_panel) {
  return [extra, bounded_panel](Builder& b) {
    add_echo_command(b);
    b.setup([bounded_panel](const App& app) -> std::expected<void, std::string> {
      for (const char* label : {"main", "float-panel"}) {
        WindowConfig c;
        c.label = label;
        c.url = std::string(label) == "main" ? "index.html" : "float.html";
        c.bounded_script_memory = bounded_panel && c.url == "float.html";
        if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      }
      return {};
    });
    if (extra) extra(b);
  };
}

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / fmt::format("pelzan-gtk-test-{}", ::getpid());
}

std::vector<std::string> opened_by_xdg_open() {
  std::vector<std::string> out;
  std::ifstream f(scratch_dir() / "opened.log");
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

PendingInvoke GtkPage::run_js(const std::string& expression) {
  auto [tx, rx] = core::OneShot<Answer>::make();
  std::uint64_t token = 0;
  {
    std::lock_guard g(reports_->m);
    token = reports_->next_token++;
    reports_->pending.emplace(token, std::move(tx));
  }
  const std::string script = fmt::format(
      "(() => {{ const b = window.__PELZAN_BRIDGE__;"
      " const rep = (ok, v) => b.invoke('plugin:gtktest|answer', {{ token: {0}, ok, value: v === undefined ? null : v }});"
      " Promise.resolve().then(() => ({1})).then((v) => rep(true, v), (e) => rep(false, e instanceof Error ? e.message : e)); }})();",
      token, expression);
  auto window = app_.get_window(label_);
  if (!window) return PendingInvoke::failed("no window " + label_);
  if (auto r = window->eval(script); !r) return PendingInvoke::failed(r.error());
  return PendingInvoke(std::move(rx));
}

PendingInvoke GtkPage::invoke_async(std::string command, nlohmann::ordered_json args) {
  return run_js(fmt::format("b.invoke({}, {})", nlohmann::json(command).dump(), args.dump()));
}

std::vector<PageDelivery> GtkPage::deliveries() const {
  std::lock_guard g(reports_->m);
  auto it = reports_->deliveries.find(label_);
  return it == reports_->deliveries.end() ? std::vector<PageDelivery>{} : it->second;
}

std::expected<std::unique_ptr<GtkEnv>, std::string> GtkEnv::start(Harness::Configure configure, AccessCheck access,
                                                                  Options env_options) {
  std::string error;
  if (!desktop(&error)) return std::unexpected("no X desktop: " + error);
  auto env = std::unique_ptr<GtkEnv>(new GtkEnv());
  auto reports = env->reports_;
  auto plugin = make_plugin({"gtktest", {}, [reports](std::string_view cmd, Invocation& inv) {
                               const auto& p = inv.payload.json();
                               std::unique_lock g(reports->m);
                               if (cmd == "ready") {
                                 reports->ready.insert(inv.window_label);
                               } else if (cmd == "answer") {
                                 auto it = reports->pending.find(p.value("token", std::uint64_t{0}));
                                 if (it != reports->pending.end()) {
                                   Answer a;
                                   a.ok = p.value("ok", false);
                                   a.body = p.contains("value") ? p["value"].dump() : std::string("null");
                                   it->second.send(std::move(a));
                                   reports->pending.erase(it);
                                 }
                               } else if (cmd == "delivered") {
                                 PageDelivery d;
                                 d.callback = p.value("callback", 0u);
                                 const auto& data = p.contains("data") ? p["data"] : nlohmann::ordered_json();
                                 if (data.is_object()) {
                                   d.event = data.value("event", std::string());
                                   d.id = data.value("id", EventId{0});
                                   d.payload = data.contains("payload") ? data["payload"].dump() : "null";
                                 }
                                 reports->deliveries[inv.window_label].push_back(std::move(d));
                               } else {
                                 return false;
                               }
                               g.unlock();
                               reports->cv.notify_all();
                               inv.responder.resolve_json("null");
                               return true;
                             }});
  AccessCheck wrapped = [access = std::move(access)](const AccessRequest& r) -> std::expected<AccessGrants, std::string> {
    if (std::string_view(r.command).starts_with("plugin:gtktest|")) return AccessGrants{1, {}, {}};
    if (!access) return std::unexpected(std::string("no access check"));
    return access(r);
  };

  auto built = std::make_shared<std::promise<std::expected<App, std::string>>>();
  auto built_future = built->get_future();
  env->ended_ = on_gtk_thread([built, configure = std::move(configure), plugin, wrapped, env_options]() mutable {
    GtkOptions options;
    options.data_directory = env_options.data_directory;
    options.page_engine_directory = pelzan::testsupport::in_build(kPageEngineBuildFolder);
    Builder b(std::make_shared<GtkBackend>(options));
    if (configure) configure(b);
    b.plugin(plugin);
    Context context;
    context.identifier = env_options.identifier;
    context.assets = env_options.assets ? env_options.assets : test_pages();
    context.access = wrapped;
    auto app = b.build(std::move(context));
    if (!app) {
      built->set_value(std::unexpected(app.error()));
      return;
    }
    built->set_value(app->handle());
    app->run();
  });
  auto app = built_future.get();
  if (!app) {
    env->ended_.wait();
    return std::unexpected(app.error());
  }
  env->app_ = *app;
  std::vector<std::string> labels;
  for (auto& w : env->app_->windows()) labels.push_back(w.label());
  if (!env_options.wait_for_pages) return env;
  std::unique_lock g(reports->m);
  const bool ready = reports->cv.wait_for(g, kPageLoadWait, [&] {
    for (auto& l : labels)
      if (!reports->ready.contains(l)) return false;
    return true;
  });
  g.unlock();
  if (!ready) return std::unexpected(std::string("the pages did not load"));
  return env;
}

GtkEnv::~GtkEnv() {
  if (app_) app_->exit(0);
  if (ended_.valid()) ended_.wait();
}

GtkPage& GtkEnv::page(const std::string& label) {
  auto& p = pages_[label];
  if (!p) p = std::make_unique<GtkPage>(label, *app_, reports_);
  return *p;
}

bool GtkEnv::flush() {
  std::promise<void> done;
  auto f = done.get_future();
  if (!app_->run_on_main_thread([&done] { done.set_value(); })) return false;
  if (f.wait_for(kWait) != std::future_status::ready) return false;
  for (auto& w : app_->windows())
    if (!page(w.label()).run_js("null").wait().ok) return false;
  return true;
}

}  // namespace pelzan::framework::testing
