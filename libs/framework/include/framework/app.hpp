// The application: a Builder collects managed states, plugins and handlers; build() runs the
// plugins' set-up and the setup routine on the calling thread, which becomes the loop
// thread; Application::run() runs the loop there until the application exits.
//
// App is the copyable, thread-safe handle every part of the program gets: managed state,
// paths, windows, events, the tray, exit and restart, work posted to the loop thread.
//
// Run events reach the run-event handler on the loop thread: Ready once the loop runs;
// ExitRequested when the application asked to exit (with its code) or the framework did
// (without a code: the last window went away, or the system asked), which the handler may
// prevent; then Exit, after which the loop ends and run() answers the exit code.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/access.hpp"
#include "framework/asset.hpp"
#include "framework/event.hpp"
#include "framework/geometry.hpp"
#include "framework/image.hpp"
#include "framework/invoke.hpp"
#include "framework/paths.hpp"
#include "framework/plugin.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace pelzan::core {
class Clock;
class Runtime;
}  // namespace pelzan::core

namespace pelzan::framework {

class Backend;

// What the application tells the framework about itself before anything exists.
struct Context {
  std::string identifier;     // reverse-domain; names the data folder and the instance socket
  std::string product_name;
  std::string version;
  // Plugin settings by plugin name, each a JSON text ("deep-link" → {"desktop":{"schemes":[…]}}).
  std::map<std::string, std::string> plugin_settings;
  std::shared_ptr<const AssetSource> assets;
  std::optional<Image> default_window_icon;
  // The access check for plugin commands; nothing installed refuses every plugin command.
  AccessCheck access;
};

class RunEvent {
 public:
  enum class Kind : std::uint8_t { Ready, ExitRequested, Exit };
  static RunEvent ready();
  static RunEvent exit_requested(std::optional<int> code);
  static RunEvent exit();

  Kind kind() const { return kind_; }
  // ExitRequested: the code the application asked for; nothing when the framework asked.
  std::optional<int> code() const { return code_; }
  // ExitRequested only: the application keeps running.
  void prevent() const;
  bool prevented() const;

 private:
  Kind kind_ = Kind::Ready;
  std::optional<int> code_;
  std::shared_ptr<bool> prevented_;
};

class App;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;
using SetupHandler = std::function<std::expected<void, std::string>(const App&)>;
using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;

class WeakApp;

// Owning handle of a page-end handler: dropping it (or reset()) removes the handler.
class PageEndListener {
 public:
  PageEndListener() = default;
  PageEndListener(std::weak_ptr<detail::AppCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  PageEndListener(PageEndListener&& other) noexcept;
  PageEndListener& operator=(PageEndListener&& other) noexcept;
  PageEndListener(const PageEndListener&) = delete;
  PageEndListener& operator=(const PageEndListener&) = delete;
  ~PageEndListener();
  void reset();

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::uint64_t id_ = 0;
};

class App {
 public:
  // Managed state, one value per type. Managing a type twice is a fatal error.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // Fatal error when T is not managed.
  template <class T>
  std::shared_ptr<T> state() const {
    auto s = try_state<T>();
    if (!s) missing_state(typeid(T));
    return s;
  }
  template <class P>
  std::shared_ptr<P> plugin() const {
    for (auto& p : plugins())
      if (auto typed = std::dynamic_pointer_cast<P>(p)) return typed;
    return nullptr;
  }
  std::vector<std::shared_ptr<Plugin>> plugins() const;

  const Context& context() const;
  const std::string& identifier() const;
  PathResolver path() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The program's command line as it was started (program path first).
  const std::vector<std::string>& args() const;

  core::Runtime& runtime() const;
  const core::Clock& clock() const;

  // Asks to exit with `code`: an ExitRequested run event carrying the code follows.
  void exit(int code) const;
  // Ends the loop (Exit run event) and runs the program again with its arguments.
  void restart() const;
  // Runs `fn` on the loop thread; fails when the loop has ended.
  std::expected<void, std::string> run_on_main_thread(std::function<void()> fn) const;
  bool on_main_thread() const;

  std::expected<Window, std::string> create_window(WindowConfig config) const;
  // Whether `page` is still the document its window shows (its window there, its process
  // alive, no other document begun since).
  bool page_alive(const PageRef& page) const;
  // `handler` runs on the loop thread once for every page that ends, before the window's next
  // document runs any script: keep it short and hand longer work to the runtime.
  [[nodiscard]] PageEndListener on_page_end(PageEndHandler handler) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::vector<Monitor> available_monitors() const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) const;

  // Events (see event.hpp for the delivery rule).
  std::expected<void, std::string> emit(std::string_view event) const;  // payload null
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) const;
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  std::expected<void, std::string> emit_json(std::string_view event, std::string payload_json) const;
  std::expected<void, std::string> emit_to(const EventTarget& target, std::string_view event) const;
  std::expected<void, std::string> emit_to(const EventTarget& target, std::string_view event,
                                           const nlohmann::json& payload) const;
  std::expected<void, std::string> emit_to(const EventTarget& target, std::string_view event,
                                           const nlohmann::ordered_json& payload) const;
  std::expected<void, std::string> emit_json_to(const EventTarget& target, std::string_view event,
                                                std::string payload_json) const;
  [[nodiscard]] std::expected<EventListener, std::string> listen(std::string_view event, EventHandler handler,
                                                                 EventTarget target = EventTarget::any()) const;
  // Removed after its first delivery.
  [[nodiscard]] std::expected<EventListener, std::string> once(std::string_view event, EventHandler handler,
                                                               EventTarget target = EventTarget::any()) const;
  void unlisten(EventId id) const;
  // Blocks until the native deliveries queued so far have run (or 10 s passed); for tests and
  // orderly shut-downs. Answers false on time-out.
  bool wait_for_listeners() const;

  std::expected<TrayIcon, std::string> create_tray(TrayConfig config) const;
  std::optional<TrayIcon> tray(std::string_view id) const;

  WeakApp downgrade() const;
  bool valid() const { return core_ != nullptr; }

  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] void missing_state(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// A handle that does not keep the application alive (for plugins and long-lived threads).
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::optional<App> upgrade() const;

 private:
  std::weak_ptr<detail::AppCore> core_;
};

class Application {
 public:
  Application(Application&&) noexcept = default;
  Application& operator=(Application&&) noexcept = default;
  ~Application();

  App handle() const { return App(core_); }
  // Runs the loop on the thread that built the application until it exits; answers the exit
  // code. The handler here replaces the builder's.
  int run(RunEventHandler handler = {});

  explicit Application(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Registered in call order; a type managed twice is a fatal error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // Set up in call order.
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHandler handler);
  // Every window's events (after the window's own handlers).
  Builder& on_window_event(WindowEventHandler handler);
  // Application-menu events (tray menus have their own handler).
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  // Sees every emit (native or page) as it happens, on the emitting thread.
  Builder& observe_emits(EmitObserver observer);
  // The runtime of asynchronous commands and timers; the process-wide one by default.
  Builder& runtime(std::shared_ptr<core::Runtime> runtime);
  // The command line (program path first); /proc/self/cmdline by default.
  Builder& args(std::vector<std::string> args);
  // Runs instead of re-executing the program when the application restarts (tests); run()
  // then answers 0.
  Builder& on_restart(std::function<void(const std::string& executable, const std::vector<std::string>& args)> handler);

  std::expected<Application, std::string> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelzan::framework
