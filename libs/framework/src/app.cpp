#include "framework/app.hpp"
#include "framework/page_listens.hpp"
#include "framework/page_message.hpp"

#include <fmt/format.h>

#include <cxxabi.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core.hpp"
#include "core/runtime.hpp"
#include "framework/backend.hpp"
#include "framework/fatal.hpp"
#include "log.hpp"

namespace pelzan::framework {

using detail::AppCore;

// --- RunEvent ----------------------------------------------------------------------------------

RunEvent RunEvent::ready() { return RunEvent{}; }
RunEvent RunEvent::exit_requested(std::optional<int> code) {
  RunEvent e;
  e.kind_ = Kind::ExitRequested;
  e.code_ = code;
  e.prevented_ = std::make_shared<bool>(false);
  return e;
}
RunEvent RunEvent::exit() {
  RunEvent e;
  e.kind_ = Kind::Exit;
  return e;
}
void RunEvent::prevent() const {
  if (prevented_) *prevented_ = true;
}
bool RunEvent::prevented() const { return prevented_ && *prevented_; }

// --- Plugin ------------------------------------------------------------------------------------

std::expected<void, std::string> Plugin::setup(const App&) { return {}; }
bool Plugin::invoke(std::string_view, Invocation&) { return false; }

namespace {

class FunctionPlugin final : public Plugin {
 public:
  explicit FunctionPlugin(PluginFunctions f) : f_(std::move(f)) {}
  std::string_view name() const override { return f_.name; }
  std::expected<void, std::string> setup(const App& app) override { return f_.setup ? f_.setup(app) : std::expected<void, std::string>{}; }
  bool invoke(std::string_view command, Invocation& invocation) override {
    return f_.invoke && f_.invoke(command, invocation);
  }

 private:
  PluginFunctions f_;
};

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

const Context& empty_context() {
  static const Context c;
  return c;
}

// An event's payload as text. A string that is not UTF-8 (bytes read from outside) has its bad
// bytes replaced, as answers do, rather than throwing out of the emit.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<Plugin> make_plugin(PluginFunctions functions) {
  return std::make_shared<FunctionPlugin>(std::move(functions));
}

// --- App ---------------------------------------------------------------------------------------

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  if (core_) core_->manage(type, std::move(value));
}
std::shared_ptr<void> App::state_erased(std::type_index type) const { return core_ ? core_->state(type) : nullptr; }
void App::missing_state(std::type_index type) const {
  fatal(fmt::format("state not managed: {} (manage it before it is used)", demangle(type.name())));
}
std::vector<std::shared_ptr<Plugin>> App::plugins() const { return core_ ? core_->plugins() : std::vector<std::shared_ptr<Plugin>>{}; }

const Context& App::context() const { return core_ ? core_->context : empty_context(); }
const std::string& App::identifier() const { return context().identifier; }
PathResolver App::path() const { return PathResolver(identifier()); }
std::expected<std::filesystem::path, std::string> App::app_data_dir() const { return path().app_data_dir(); }
const std::vector<std::string>& App::args() const {
  static const std::vector<std::string> none;
  return core_ ? core_->args : none;
}

core::Runtime& App::runtime() const { return core_ ? *core_->runtime : core::Runtime::global(); }
const core::Clock& App::clock() const { return runtime().clock(); }

void App::exit(int code) const {
  if (!core_) return;
  std::weak_ptr<AppCore> weak = core_;
  core_->post([weak, code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

void App::restart() const {
  if (!core_) return;
  std::weak_ptr<AppCore> weak = core_;
  core_->post([weak] {
    if (auto c = weak.lock()) c->restart();
  });
}

std::expected<void, std::string> App::run_on_main_thread(std::function<void()> fn) const {
  if (!core_ || !core_->post(std::move(fn))) return std::unexpected(std::string(detail::kLoopEnded));
  return {};
}

bool App::on_main_thread() const { return core_ && core_->on_loop_thread(); }

std::expected<Window, std::string> App::create_window(WindowConfig config) const {
  if (!core_) return std::unexpected(std::string(detail::kLoopEnded));
  auto core = core_;
  return core->call<Window>([core, config = std::move(config)]() mutable { return core->create_window(std::move(config)); });
}

bool App::page_alive(const PageRef& page) const { return core_ && core_->page_alive(page); }

PageEndListener App::on_page_end(PageEndHandler handler) const {
  if (!core_ || !handler) return {};
  return PageEndListener(core_, core_->add_page_end_handler(std::move(handler)));
}

PageEndListener::PageEndListener(PageEndListener&& other) noexcept
    : core_(std::move(other.core_)), id_(std::exchange(other.id_, 0)) {}

PageEndListener& PageEndListener::operator=(PageEndListener&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PageEndListener::~PageEndListener() { reset(); }

void PageEndListener::reset() {
  if (id_ == 0) return;
  if (auto core = core_.lock()) core->remove_page_end_handler(id_);
  id_ = 0;
  core_.reset();
}

std::string_view page_end_reason_text(PageEnd::Reason reason) {
  switch (reason) {
    case PageEnd::Reason::Replaced:
      return "loaded again";
    case PageEnd::Reason::ProcessEnded:
      return "its process ended";
    case PageEnd::Reason::WindowGone:
      return "its window went";
  }
  return "ended";
}

std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto e = core_->find_window(label);
  if (!e || e->destroyed.load()) return std::nullopt;
  return Window(e);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  for (auto& e : core_->window_entries()) out.emplace_back(e);
  return out;
}

std::vector<Monitor> App::available_monitors() const {
  if (!core_) return {};
  auto core = core_;
  auto r = core->call<std::vector<Monitor>>([core]() -> std::expected<std::vector<Monitor>, std::string> { return core->monitors(); });
  return r ? *r : std::vector<Monitor>{};
}

std::optional<Monitor> App::primary_monitor() const {
  auto list = available_monitors();
  for (auto& m : list)
    if (m.primary) return m;
  return std::nullopt;
}

std::optional<Monitor> App::monitor_from_point(std::int32_t x, std::int32_t y) const {
  for (auto& m : available_monitors())
    if (m.area.contains(x, y)) return m;
  return std::nullopt;
}

std::expected<void, std::string> App::emit(std::string_view event) const { return emit_json(event, "null"); }
std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::json& payload) const {
  return emit_json(event, dump(payload));
}
std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  return emit_json(event, dump(payload));
}
std::expected<void, std::string> App::emit_json(std::string_view event, std::string payload_json) const {
  return emit_json_to(EventTarget::any(), event, std::move(payload_json));
}
std::expected<void, std::string> App::emit_to(const EventTarget& target, std::string_view event) const {
  return emit_json_to(target, event, "null");
}
std::expected<void, std::string> App::emit_to(const EventTarget& target, std::string_view event,
                                              const nlohmann::json& payload) const {
  return emit_json_to(target, event, dump(payload));
}
std::expected<void, std::string> App::emit_to(const EventTarget& target, std::string_view event,
                                              const nlohmann::ordered_json& payload) const {
  return emit_json_to(target, event, dump(payload));
}
std::expected<void, std::string> App::emit_json_to(const EventTarget& target, std::string_view event,
                                                   std::string payload_json) const {
  if (!core_) return std::unexpected(std::string("the application has ended"));
  if (payload_json.empty()) payload_json = "null";
  if (!nlohmann::json::accept(payload_json)) {
    // A text cut in the middle of a character may hold half of a UTF-16 pair on its own (encoded
    // or escaped): sent escaped, for the pages read it as it was.
    auto text = json_but_for_lone_surrogates(payload_json);
    if (!text) return std::unexpected(fmt::format("the payload of event `{}` is not JSON", event));
    payload_json = std::move(*text);
  }
  return core_->emit(target, event, std::move(payload_json), std::nullopt);
}

std::expected<EventListener, std::string> App::listen(std::string_view event, EventHandler handler,
                                                      EventTarget target) const {
  if (!core_) return std::unexpected(std::string("the application has ended"));
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  const EventId id = core_->bus()->add_native(std::string(event), std::move(target), std::move(handler), false);
  return EventListener(core_->bus(), id);
}

std::expected<EventListener, std::string> App::once(std::string_view event, EventHandler handler,
                                                    EventTarget target) const {
  if (!core_) return std::unexpected(std::string("the application has ended"));
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  const EventId id = core_->bus()->add_native(std::string(event), std::move(target), std::move(handler), true);
  return EventListener(core_->bus(), id);
}

std::expected<EventListener, std::string> watch_page_listens(const App& app, std::string_view event,
                                                             EventHandler handler) {
  const auto& core_ = app.core();
  if (!core_) return std::unexpected(std::string("the application has ended"));
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  const EventId id = core_->bus()->add_page_listen_watch(std::string(event), std::move(handler));
  return EventListener(core_->bus(), id);
}

void App::unlisten(EventId id) const {
  if (core_) core_->bus()->remove(id);
}

bool App::wait_for_listeners() const { return !core_ || core_->bus()->drain(); }

std::expected<TrayIcon, std::string> App::create_tray(TrayConfig config) const {
  if (!core_) return std::unexpected(std::string(detail::kLoopEnded));
  auto core = core_;
  return core->call<TrayIcon>([core, config = std::move(config)]() mutable { return core->create_tray(std::move(config)); });
}

std::optional<TrayIcon> App::tray(std::string_view id) const {
  if (!core_) return std::nullopt;
  auto e = core_->find_tray(id);
  if (!e || e->removed.load()) return std::nullopt;
  return TrayIcon(e);
}

WeakApp App::downgrade() const { return WeakApp(core_); }

std::optional<App> WeakApp::upgrade() const {
  if (auto c = core_.lock()) return App(std::move(c));
  return std::nullopt;
}

// --- Application -------------------------------------------------------------------------------

Application::~Application() {
  if (core_) core_->teardown();
}

int Application::run(RunEventHandler handler) { return core_ ? core_->run(std::move(handler)) : 1; }

// --- Builder -----------------------------------------------------------------------------------

struct Builder::Impl {
  std::shared_ptr<Backend> backend;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::set<std::type_index> state_types;
  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler invoke;
  SetupHandler setup;
  WindowEventHandler window_handler;
  MenuEventHandler menu_handler;
  RunEventHandler run_handler;
  std::vector<EmitObserver> observers;
  std::shared_ptr<core::Runtime> runtime;
  std::optional<std::vector<std::string>> args;
  std::function<void(const std::string&, const std::vector<std::string>&)> restart;
};

Builder::Builder(std::shared_ptr<Backend> backend) : impl_(std::make_unique<Impl>()) {
  impl_->backend = std::move(backend);
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  if (!impl_->state_types.insert(type).second)
    fatal(fmt::format("state {} is already managed", demangle(type.name())));
  impl_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> p) {
  impl_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  impl_->invoke = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHandler h) {
  impl_->setup = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  impl_->window_handler = std::move(h);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler h) {
  impl_->menu_handler = std::move(h);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler h) {
  impl_->run_handler = std::move(h);
  return *this;
}
Builder& Builder::observe_emits(EmitObserver o) {
  impl_->observers.push_back(std::move(o));
  return *this;
}
Builder& Builder::runtime(std::shared_ptr<core::Runtime> r) {
  impl_->runtime = std::move(r);
  return *this;
}
Builder& Builder::args(std::vector<std::string> a) {
  impl_->args = std::move(a);
  return *this;
}
Builder& Builder::on_restart(std::function<void(const std::string&, const std::vector<std::string>&)> h) {
  impl_->restart = std::move(h);
  return *this;
}

std::expected<Application, std::string> Builder::build(Context context) {
  if (!impl_ || !impl_->backend) return std::unexpected(std::string("the builder has no back end (or was used already)"));
  if (context.identifier.empty()) return std::unexpected(std::string("the application identifier is empty"));
  if (!context.access) context.access = deny_all();
  auto impl = std::move(impl_);
  auto runtime = impl->runtime ? impl->runtime
                               : std::shared_ptr<core::Runtime>(&core::Runtime::global(), [](core::Runtime*) {});
  auto args = impl->args ? std::move(*impl->args) : read_cmdline();
  auto core = std::make_shared<AppCore>(impl->backend, std::move(context), std::move(runtime), std::move(args));
  core->set_loop_thread();
  core->invoke_handler = std::move(impl->invoke);
  core->window_handler = std::move(impl->window_handler);
  core->menu_handler = std::move(impl->menu_handler);
  core->run_handler = std::move(impl->run_handler);
  core->restart_handler = std::move(impl->restart);
  for (auto& o : impl->observers) core->bus()->add_observer(std::move(o));
  for (auto& [type, value] : impl->states) core->manage(type, std::move(value));

  auto fail = [&](std::string message) -> std::expected<Application, std::string> {
    core->teardown();
    return std::unexpected(std::move(message));
  };
  if (auto attached = core->attach(); !attached) return fail("the back end cannot start: " + attached.error());
  for (auto& p : impl->plugins) core->add_plugin(p);
  const App app(core);
  for (auto& p : impl->plugins) {
    std::expected<void, std::string> r;
    try {
      r = p->setup(app);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    if (!r) return fail(fmt::format("plugin {} failed to set up: {}", p->name(), r.error()));
  }
  if (impl->setup) {
    std::expected<void, std::string> r;
    try {
      r = impl->setup(app);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    if (!r) return fail(r.error());
  }
  return Application(core);
}

}  // namespace pelzan::framework
