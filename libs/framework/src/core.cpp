#include "core.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/runtime.hpp"
#include "framework/fatal.hpp"
#include "log.hpp"

namespace pelzan::framework::detail {

namespace {

std::string type_name(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return out;
}

template <class F>
void guarded_call(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log().error("[framework] {} failed: {}", what, e.what());
  } catch (...) {
    log().error("[framework] {} failed with an unknown exception", what);
  }
}

}  // namespace

AppCore::AppCore(std::shared_ptr<Backend> backend_in, Context context_in, std::shared_ptr<core::Runtime> runtime_in,
                 std::vector<std::string> args_in)
    : context(std::move(context_in)),
      paths(context.identifier),
      args(std::move(args_in)),
      runtime(std::move(runtime_in)),
      backend(std::move(backend_in)),
      loop_thread_(std::this_thread::get_id()),
      bus_(std::make_shared<EventBus>()) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) executable.assign(buf, static_cast<std::size_t>(n));
  else if (!args.empty()) executable = args.front();
}

AppCore::~AppCore() { teardown(); }

// --- the loop thread ---------------------------------------------------------------------------

bool AppCore::post(std::function<void()> fn) {
  {
    std::lock_guard g(queue_mutex_);
    if (loop_state_ == LoopState::Ended) return false;
    queue_.push_back(std::move(fn));
  }
  if (!wake_pending_.exchange(true) && backend) backend->wake();
  return true;
}

bool AppCore::post_front(std::function<void()> fn) {
  {
    std::lock_guard g(queue_mutex_);
    if (loop_state_ == LoopState::Ended) return false;
    queue_.push_front(std::move(fn));
  }
  if (!wake_pending_.exchange(true) && backend) backend->wake();
  return true;
}

void AppCore::run_main_tasks() {
  wake_pending_.store(false);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(queue_mutex_);
    batch.swap(queue_);
  }
  for (auto& task : batch) {
    guarded_call("a task on the loop thread", task);
    task = nullptr;
  }
}

// --- build and run -----------------------------------------------------------------------------

std::expected<void, std::string> AppCore::attach() {
  std::weak_ptr<AppCore> weak = weak_from_this();
  bus_->set_page_sink([weak](std::string label, std::uint32_t callback, std::string argument) {
    auto self = weak.lock();
    if (!self) return;
    self->post([weak, label = std::move(label), callback, argument = std::move(argument)] {
      auto me = weak.lock();
      if (!me) return;
      auto entry = me->find_window(label);
      if (entry && !entry->destroyed.load() && entry->backend) entry->backend->call_page_callback(callback, argument);
    });
  });
  return backend->attach(*this, context);
}

int AppCore::run(RunEventHandler handler) {
  if (handler) run_handler = std::move(handler);
  if (!on_loop_thread()) {
    log().warn("[framework] the loop runs on another thread than the one that built the application");
    set_loop_thread();
  }
  {
    std::lock_guard g(queue_mutex_);
    if (loop_state_ != LoopState::NotStarted) return exit_code_;
    loop_state_ = LoopState::Running;
  }
  post_front([this] { dispatch_run_event(RunEvent::ready()); });
  backend->run();
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard g(queue_mutex_);
    loop_state_ = LoopState::Ended;
    rest.swap(queue_);
  }
  rest.clear();
  if (!exiting_) {
    // The back end ended the loop by itself: the application still hears of it.
    exiting_ = true;
    dispatch_run_event(RunEvent::exit());
  }
  if (restart_) exec_self();
  return exit_code_;
}

void AppCore::dispatch_run_event(const RunEvent& event) {
  if (!run_handler) return;
  App app(shared_from_this());
  guarded_call("the run-event handler", [&] { run_handler(app, event); });
}

void AppCore::request_exit(std::optional<int> code) {
  if (exiting_) return;
  const RunEvent event = RunEvent::exit_requested(code);
  dispatch_run_event(event);
  if (event.prevented()) {
    log().debug("[framework] exit request prevented");
    return;
  }
  begin_exit(code.value_or(0), false);
}

void AppCore::exit_requested(std::optional<int> code) { request_exit(code); }

void AppCore::restart() { begin_exit(0, true); }

void AppCore::begin_exit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  restart_ = restart;
  for (auto& entry : window_entries()) destroy_window(entry, false);
  dispatch_run_event(RunEvent::exit());
  if (!plugins_shut_down_) {
    plugins_shut_down_ = true;
    auto ps = plugins();
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) guarded_call("a plugin's shutdown", [&] { (*it)->shutdown(); });
  }
  backend->quit();
}

void AppCore::exec_self() {
  if (restart_handler) {
    guarded_call("the restart handler", [&] { restart_handler(executable, args); });
    exit_code_ = 0;
    return;
  }
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::vector<std::string> argv_text = args;
  if (argv_text.empty()) argv_text.push_back(executable);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  log().info("[framework] restarting {}", executable);
  ::execv(executable.c_str(), argv.data());
  log().error("[framework] restart failed: {}", std::strerror(errno));
  exit_code_ = 1;
}

void AppCore::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard g(queue_mutex_);
    loop_state_ = LoopState::Ended;
    rest.swap(queue_);
  }
  rest.clear();
  bus_->stop();
  if (!plugins_shut_down_) {
    plugins_shut_down_ = true;
    auto ps = plugins();
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) guarded_call("a plugin's shutdown", [&] { (*it)->shutdown(); });
  }
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays;
  {
    std::lock_guard g(windows_mutex_);
    windows.swap(windows_);
    trays.swap(trays_);
  }
  for (auto& [label, entry] : windows) {
    entry->destroyed.store(true);
    entry->backend.reset();
    entry->resources->clear();
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    {
      std::lock_guard g(entry->mutex);
      handlers.swap(entry->handlers);
    }
    entry->config.on_page_load = nullptr;
  }
  for (auto& [id, entry] : trays) {
    entry->removed.store(true);
    entry->backend.reset();
    entry->on_menu_event = nullptr;
    entry->on_tray_icon_event = nullptr;
  }
  if (backend) backend->detach();
  invoke_handler = nullptr;
  window_handler = nullptr;
  menu_handler = nullptr;
  run_handler = nullptr;
  std::vector<std::shared_ptr<Plugin>> ps;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::type_index> order;
  {
    std::lock_guard g(state_mutex_);
    ps.swap(plugins_);
    states.swap(states_);
    order.swap(state_order_);
  }
  while (!ps.empty()) ps.pop_back();
  for (auto it = order.rbegin(); it != order.rend(); ++it) states.erase(*it);
}

// --- states and plugins ------------------------------------------------------------------------

void AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  bool duplicate = false;
  {
    std::lock_guard g(state_mutex_);
    if (states_.contains(type)) {
      duplicate = true;
    } else {
      states_.emplace(type, std::move(value));
      state_order_.push_back(type);
    }
  }
  if (duplicate) fatal(fmt::format("state {} is already managed", type_name(type)));
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard g(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::add_plugin(std::shared_ptr<Plugin> plugin) {
  std::lock_guard g(state_mutex_);
  plugins_.push_back(std::move(plugin));
}

std::vector<std::shared_ptr<Plugin>> AppCore::plugins() const {
  std::lock_guard g(state_mutex_);
  return plugins_;
}

// --- windows -----------------------------------------------------------------------------------

std::expected<Window, std::string> AppCore::create_window(WindowConfig config) {
  if (!is_valid_window_label(config.label)) return std::unexpected(fmt::format("invalid window label `{}`", config.label));
  {
    std::lock_guard g(windows_mutex_);
    if (windows_.contains(config.label))
      return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  if (exiting_) return std::unexpected(std::string("the application is exiting"));
  auto created = backend->create_window(config);
  if (!created) return std::unexpected(created.error());
  auto entry = std::make_shared<WindowEntry>();
  entry->core = weak_from_this();
  entry->label = config.label;
  entry->config = std::move(config);
  entry->backend = std::move(*created);
  {
    std::lock_guard g(windows_mutex_);
    windows_.emplace(entry->label, entry);
    had_window_ = true;
  }
  return Window(entry);
}

std::shared_ptr<WindowEntry> AppCore::find_window(std::string_view label) const {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowEntry>> AppCore::window_entries() const {
  std::lock_guard g(windows_mutex_);
  std::vector<std::shared_ptr<WindowEntry>> out;
  for (auto& [label, e] : windows_) out.push_back(e);
  return out;
}

void AppCore::deliver_window_event(const std::shared_ptr<WindowEntry>& entry, const WindowEvent& event) {
  std::vector<std::function<void(const WindowEvent&)>> handlers;
  {
    std::lock_guard g(entry->mutex);
    handlers = entry->handlers;
  }
  for (auto& h : handlers) guarded_call("a window-event handler", [&] { h(event); });
  if (window_handler) {
    Window w(entry);
    guarded_call("the window-event handler", [&] { window_handler(w, event); });
  }
}

void AppCore::close_window(const std::shared_ptr<WindowEntry>& entry) {
  if (entry->destroyed.load()) return;
  const WindowEvent event = WindowEvent::close_requested();
  deliver_window_event(entry, event);
  if (event.close_prevented()) return;
  destroy_window(entry, false);
}

void AppCore::destroy_window(const std::shared_ptr<WindowEntry>& entry, bool backend_gone) {
  if (entry->destroyed.exchange(true)) return;
  if (!backend_gone && entry->backend) entry->backend->destroy();
  bool last = false;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(entry->label);
    if (it != windows_.end() && it->second == entry) windows_.erase(it);
    last = windows_.empty();
  }
  bus_->remove_window(entry->label);
  end_page(entry, PageEnd::Reason::WindowGone);
  entry->resources->clear();
  deliver_window_event(entry, WindowEvent::destroyed());
  std::vector<std::function<void(const WindowEvent&)>> handlers;
  {
    std::lock_guard g(entry->mutex);
    handlers.swap(entry->handlers);
  }
  handlers.clear();
  entry->config.on_page_load = nullptr;
  entry->backend.reset();
  if (last && had_window_ && !exiting_) request_exit(std::nullopt);
}

std::vector<Monitor> AppCore::monitors() { return backend->monitors(); }

std::optional<Monitor> AppCore::current_monitor(WindowEntry& entry) {
  auto list = backend->monitors();
  if (list.empty()) return std::nullopt;
  auto primary = [&]() -> std::optional<Monitor> {
    for (auto& m : list)
      if (m.primary) return m;
    return list.front();
  };
  if (!entry.backend) return primary();
  auto pos = entry.backend->outer_position();
  auto size = entry.backend->outer_size();
  if (!pos || !size) return primary();
  const std::int64_t cx = pos->x + static_cast<std::int64_t>(size->width) / 2;
  const std::int64_t cy = pos->y + static_cast<std::int64_t>(size->height) / 2;
  const auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  for (auto& m : list)
    if (m.area.contains(clamp32(cx), clamp32(cy))) return m;
  // The nearest monitor by the distance of the centre to its rectangle.
  const Monitor* best = nullptr;
  double best_d = 0;
  for (auto& m : list) {
    const double left = m.area.position.x, top = m.area.position.y;
    const double right = left + m.area.size.width, bottom = top + m.area.size.height;
    const double dx = cx < left ? left - cx : (cx > right ? cx - right : 0);
    const double dy = cy < top ? top - cy : (cy > bottom ? cy - bottom : 0);
    const double d = dx * dx + dy * dy;
    if (!best || d < best_d) {
      best = &m;
      best_d = d;
    }
  }
  return *best;
}

// --- trays -------------------------------------------------------------------------------------

std::expected<TrayIcon, std::string> AppCore::create_tray(TrayConfig config) {
  {
    std::lock_guard g(windows_mutex_);
    if (trays_.contains(config.id))
      return std::unexpected(fmt::format("a tray icon with the id `{}` already exists", config.id));
  }
  auto created = backend->create_tray(config);
  if (!created) return std::unexpected(created.error());
  auto entry = std::make_shared<TrayEntry>();
  entry->core = weak_from_this();
  entry->id = config.id;
  entry->backend = std::move(*created);
  entry->on_menu_event = std::move(config.on_menu_event);
  entry->on_tray_icon_event = std::move(config.on_tray_icon_event);
  entry->menu = std::move(config.menu);
  {
    std::lock_guard g(windows_mutex_);
    trays_.emplace(entry->id, entry);
  }
  return TrayIcon(entry);
}

std::shared_ptr<TrayEntry> AppCore::find_tray(std::string_view id) const {
  std::lock_guard g(windows_mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// --- what the back end reports -----------------------------------------------------------------

void AppCore::page_load(std::string_view label, const PageLoadEvent& event) {
  auto entry = find_window(label);
  if (!entry || entry->destroyed.load()) return;
  // A new document: the callbacks of the old one are gone, and so is the old page.
  if (event.phase == PageLoadEvent::Phase::Started) {
    bus_->remove_window(entry->label);
    end_page(entry, PageEnd::Reason::Replaced);
    std::lock_guard g(entry->mutex);
    ++entry->page_serial;
    entry->page_ended = false;
  }
  if (entry->config.on_page_load) {
    auto handler = entry->config.on_page_load;
    Window w(entry);
    guarded_call("a page-load handler", [&] { handler(w, event); });
  }
}

void AppCore::page_process_ended(std::string_view label, bool left) {
  auto entry = find_window(label);
  if (!entry || entry->destroyed.load()) return;
  bus_->remove_window(entry->label);
  end_page(entry, PageEnd::Reason::ProcessEnded, left);
}

void AppCore::end_page(const std::shared_ptr<WindowEntry>& entry, PageEnd::Reason reason, bool left) {
  PageEnd end;
  end.reason = reason;
  end.left = left;
  end.page.window = entry->label;
  {
    std::lock_guard g(entry->mutex);
    // A page ends once; only that its window gives it up is told after that (a page whose
    // process died again while it was being loaded again).
    if (entry->page_ended && !left) return;
    entry->page_ended = true;
    end.page.serial = entry->page_serial;
  }
  log().info("[framework] page {} of window {} ended: {}{}", end.page.serial, end.page.window,
             page_end_reason_text(reason), left ? "; it is left until its window is shown" : "");
  std::vector<std::shared_ptr<const PageEndHandler>> handlers;
  {
    std::lock_guard g(page_handlers_mutex_);
    for (const auto& [id, h] : page_end_handlers_) handlers.push_back(h);
  }
  // At the exit every page ends with the program: nothing is left to hand over.
  if (exiting_) return;
  for (const auto& h : handlers) guarded_call("a page-end handler", [&] { (*h)(end); });
}

std::uint64_t AppCore::current_page(std::string_view label) const {
  auto entry = find_window(label);
  if (!entry || entry->destroyed.load()) return 0;
  std::lock_guard g(entry->mutex);
  return entry->page_ended ? 0 : entry->page_serial;
}

bool AppCore::page_alive(const PageRef& page) const {
  return page.serial != 0 && current_page(page.window) == page.serial;
}

std::uint64_t AppCore::add_page_end_handler(PageEndHandler handler) {
  std::lock_guard g(page_handlers_mutex_);
  const std::uint64_t id = next_page_handler_++;
  page_end_handlers_.emplace(id, std::make_shared<const PageEndHandler>(std::move(handler)));
  return id;
}

void AppCore::remove_page_end_handler(std::uint64_t id) {
  std::lock_guard g(page_handlers_mutex_);
  page_end_handlers_.erase(id);
}

void AppCore::close_requested(std::string_view label) {
  if (auto entry = find_window(label)) close_window(entry);
}

void AppCore::window_destroyed(std::string_view label) {
  if (auto entry = find_window(label)) destroy_window(entry, true);
}

void AppCore::window_event(std::string_view label, const WindowEvent& event) {
  auto entry = find_window(label);
  if (entry && !entry->destroyed.load()) deliver_window_event(entry, event);
}

void AppCore::tray_event(std::string_view tray_id, const TrayIconEvent& event) {
  auto entry = find_tray(tray_id);
  if (!entry || !entry->on_tray_icon_event) return;
  TrayIcon icon(entry);
  guarded_call("the tray icon handler", [&] { entry->on_tray_icon_event(icon, event); });
}

void AppCore::menu_event(std::string_view tray_id, std::string_view item_id) {
  App app(shared_from_this());
  const MenuEvent event{std::string(item_id)};
  if (tray_id.empty()) {
    if (menu_handler) guarded_call("the menu handler", [&] { menu_handler(app, event); });
    return;
  }
  auto entry = find_tray(tray_id);
  if (entry && entry->on_menu_event) guarded_call("the tray menu handler", [&] { entry->on_menu_event(app, event); });
}

// --- events ------------------------------------------------------------------------------------

std::expected<void, std::string> AppCore::emit(const EventTarget& target, std::string_view name, std::string payload,
                                               std::optional<std::string> source) {
  if (!is_valid_event_name(name)) return std::unexpected(fmt::format("invalid event name `{}`", name));
  if (!target.is_any() && target.label.empty())
    return std::unexpected(std::string("an event target label must not be empty"));
  bus_->emit(target, std::string(name), std::move(payload), std::move(source));
  return {};
}

}  // namespace pelzan::framework::detail
