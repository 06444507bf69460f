#include "framework/headless.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "../log.hpp"
#include "framework/app.hpp"
#include "framework/asset.hpp"
#include "framework/tray_presence.hpp"

namespace pelzan::framework {

namespace {

std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "headless-1";
  m.area = {{0, 0}, {1920, 1080}};
  m.work_area = {{0, 0}, {1920, 1040}};
  m.scale_factor = 1.0;
  m.primary = true;
  return {m};
}

}  // namespace

namespace headless_detail {
class HeadlessServices;
}

struct HeadlessBackend::Impl {
  std::unique_ptr<headless_detail::HeadlessServices> services;
  ~Impl();

  // The loop.
  std::mutex loop_mutex;
  std::condition_variable loop_cv;
  bool woken = false;
  bool quitting = false;

  // The host, while attached.
  std::mutex host_mutex;
  BackendHost* host = nullptr;
  std::shared_ptr<const AssetSource> assets;

  // Records.
  mutable std::mutex mutex;
  std::vector<Monitor> monitors;
  struct WindowRecord {
    HeadlessWindowState state;
    std::vector<PageCall> calls;
  };
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::string focused;
  std::uint64_t next_handle = 1;
  std::map<std::string, HeadlessTrayState, std::less<>> trays;
  std::map<std::string, bool, std::less<>> tray_hosts;  // by tray id; absent: there is a host
  std::map<std::pair<std::string, std::string>, std::deque<std::string>> faults;
  std::set<Accelerator> grabbed;
  std::function<void(const Accelerator&, ShortcutState)> shortcut_sink;
  std::vector<Notification> shown;
  std::vector<OpenedItem> opened;
  std::set<std::string> schemes;
  mutable std::condition_variable dialog_cv;
  std::deque<std::pair<DialogRequest, std::function<void(DialogAnswer)>>> dialogs;

  std::optional<std::string> fault(std::string_view target, std::string_view op) {
    std::lock_guard g(mutex);
    auto it = faults.find({std::string(target), std::string(op)});
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    auto e = std::move(it->second.front());
    it->second.pop_front();
    return e;
  }

  // Posts work for the loop thread with the host; false when detached or the loop ended.
  bool post(std::function<void(BackendHost&)> fn) {
    std::lock_guard g(host_mutex);
    if (!host) return false;
    BackendHost* h = host;
    return host->post([h, fn = std::move(fn)] { fn(*h); });
  }

  double scale_for(const HeadlessWindowState& s) const {
    const std::int64_t cx = s.position.x + static_cast<std::int64_t>(s.size.width) / 2;
    const std::int64_t cy = s.position.y + static_cast<std::int64_t>(s.size.height) / 2;
    const Monitor* primary = nullptr;
    for (const auto& m : monitors) {
      if (m.area.contains(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy))) return m.scale_factor;
      if (m.primary && !primary) primary = &m;
    }
    if (primary) return primary->scale_factor;
    return monitors.empty() ? 1.0 : monitors.front().scale_factor;
  }

  const Monitor* primary_monitor() const {
    for (const auto& m : monitors)
      if (m.primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
  }

  void page_loads(const std::string& label, const std::string& url) {
    post([label, url](BackendHost& h) {
      h.page_load(label, PageLoadEvent{PageLoadEvent::Phase::Started, url});
      h.page_load(label, PageLoadEvent{PageLoadEvent::Phase::Finished, url});
    });
  }

  std::string serve(const std::string& url) const {
    if (!assets || url.find("://") != std::string::npos) return {};
    auto resolved = resolve_asset_request(*assets, url);
    return resolved ? resolved->path : std::string();
  }

  void set_focus_to(const std::string& label) {
    // Called with `mutex` held; the events go out through the loop.
    if (focused == label) return;
    const std::string previous = focused;
    if (!previous.empty())
      if (auto it = windows.find(previous); it != windows.end()) it->second->state.focused = false;
    focused = label;
    if (!label.empty())
      if (auto it = windows.find(label); it != windows.end()) it->second->state.focused = true;
    post([previous, label](BackendHost& h) {
      if (!previous.empty()) h.window_event(previous, WindowEvent::focused(false));
      if (!label.empty()) h.window_event(label, WindowEvent::focused(true));
    });
  }
};

// --- windows -----------------------------------------------------------------------------------

namespace {

using Impl = HeadlessBackend::Impl;

class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::shared_ptr<Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}

  BackendResult<void> show(bool take_focus) override {
    return op(take_focus ? "show" : "show_without_focus", [&](Impl::WindowRecord& w) {
      w.state.visible = true;
      if (take_focus && w.state.focusable) impl_->set_focus_to(label_);
    });
  }
  BackendResult<void> hide() override {
    return op("hide", [&](Impl::WindowRecord& w) {
      w.state.visible = false;
      if (impl_->focused == label_) impl_->set_focus_to("");
    });
  }
  void destroy() override {
    std::lock_guard g(impl_->mutex);
    if (impl_->focused == label_) impl_->focused.clear();
    impl_->windows.erase(label_);
    detail::log().debug("[headless] {}: destroy", label_);
  }
  BackendResult<void> set_focus() override {
    return op("set_focus", [&](Impl::WindowRecord& w) {
      if (w.state.visible && w.state.focusable && !w.state.minimized) impl_->set_focus_to(label_);
    });
  }
  BackendResult<void> set_focusable(bool v) override {
    return op(fmt::format("set_focusable {}", v), [&](Impl::WindowRecord& w) { w.state.focusable = v; });
  }
  BackendResult<bool> is_visible() override { return get<bool>("is_visible", [](auto& w) { return w.state.visible; }); }
  BackendResult<bool> is_focused() override { return get<bool>("is_focused", [](auto& w) { return w.state.focused; }); }
  BackendResult<bool> is_minimized() override {
    return get<bool>("is_minimized", [](auto& w) { return w.state.minimized; });
  }
  BackendResult<void> minimize() override {
    return op("minimize", [&](Impl::WindowRecord& w) {
      w.state.minimized = true;
      if (impl_->focused == label_) impl_->set_focus_to("");
    });
  }
  BackendResult<void> unminimize() override {
    return op("unminimize", [&](Impl::WindowRecord& w) { w.state.minimized = false; });
  }
  BackendResult<bool> is_maximized() override {
    return get<bool>("is_maximized", [](auto& w) { return w.state.maximized; });
  }
  BackendResult<void> maximize() override {
    return op("maximize", [&](Impl::WindowRecord& w) { w.state.maximized = true; });
  }
  BackendResult<void> unmaximize() override {
    return op("unmaximize", [&](Impl::WindowRecord& w) { w.state.maximized = false; });
  }
  BackendResult<bool> is_fullscreen() override {
    return get<bool>("is_fullscreen", [](auto& w) { return w.state.fullscreen; });
  }
  BackendResult<void> set_fullscreen(bool v) override {
    return op(fmt::format("set_fullscreen {}", v), [&](Impl::WindowRecord& w) { w.state.fullscreen = v; });
  }
  BackendResult<bool> is_always_on_top() override {
    return get<bool>("is_always_on_top", [](auto& w) { return w.state.always_on_top; });
  }
  BackendResult<void> set_always_on_top(bool v) override {
    return op(fmt::format("set_always_on_top {}", v), [&](Impl::WindowRecord& w) { w.state.always_on_top = v; });
  }
  BackendResult<void> set_skip_taskbar(bool v) override {
    return op(fmt::format("set_skip_taskbar {}", v), [&](Impl::WindowRecord& w) { w.state.skip_taskbar = v; });
  }
  BackendResult<bool> is_decorated() override {
    return get<bool>("is_decorated", [](auto& w) { return w.state.decorations; });
  }
  BackendResult<void> set_decorations(bool v) override {
    return op(fmt::format("set_decorations {}", v), [&](Impl::WindowRecord& w) { w.state.decorations = v; });
  }
  BackendResult<bool> is_resizable() override {
    return get<bool>("is_resizable", [](auto& w) { return w.state.resizable; });
  }
  BackendResult<void> set_resizable(bool v) override {
    return op(fmt::format("set_resizable {}", v), [&](Impl::WindowRecord& w) { w.state.resizable = v; });
  }
  BackendResult<std::string> title() override {
    return get<std::string>("title", [](auto& w) { return w.state.title; });
  }
  BackendResult<void> set_title(const std::string& t) override {
    return op("set_title " + t, [&](Impl::WindowRecord& w) { w.state.title = t; });
  }
  BackendResult<PhysicalSize> inner_size() override {
    return get<PhysicalSize>("inner_size", [](auto& w) { return w.state.size; });
  }
  BackendResult<PhysicalSize> outer_size() override {
    return get<PhysicalSize>("outer_size", [](auto& w) { return w.state.size; });
  }
  BackendResult<void> set_size(const Size& size) override {
    PhysicalSize result;
    auto r = op("set_size " + describe(size), [&](Impl::WindowRecord& w) {
      w.state.size = to_physical(size, impl_->scale_for(w.state));
      result = w.state.size;
    });
    if (r) impl_->post([label = label_, result](BackendHost& h) { h.window_event(label, WindowEvent::resized(result)); });
    return r;
  }
  BackendResult<void> set_min_size(const std::optional<Size>& size) override {
    return op("set_min_size " + (size ? describe(*size) : std::string("none")), [&](Impl::WindowRecord& w) {
      w.state.min_size = size ? std::optional(to_physical(*size, impl_->scale_for(w.state))) : std::nullopt;
    });
  }
  BackendResult<PhysicalPosition> inner_position() override {
    return get<PhysicalPosition>("inner_position", [](auto& w) { return w.state.position; });
  }
  BackendResult<PhysicalPosition> outer_position() override {
    return get<PhysicalPosition>("outer_position", [](auto& w) { return w.state.position; });
  }
  BackendResult<void> set_position(const Position& position) override {
    PhysicalPosition result;
    auto r = op("set_position " + describe(position), [&](Impl::WindowRecord& w) {
      w.state.position = to_physical(position, impl_->scale_for(w.state));
      result = w.state.position;
    });
    if (r) impl_->post([label = label_, result](BackendHost& h) { h.window_event(label, WindowEvent::moved(result)); });
    return r;
  }
  BackendResult<double> scale_factor() override {
    return get<double>("scale_factor", [this](auto& w) { return impl_->scale_for(w.state); });
  }
  BackendResult<void> start_dragging() override { return op("start_dragging", [](Impl::WindowRecord&) {}); }
  BackendResult<void> set_ignore_cursor_events(bool v) override {
    return op(fmt::format("set_ignore_cursor_events {}", v), [&](Impl::WindowRecord& w) { w.state.ignore_cursor_events = v; });
  }
  BackendResult<void> set_background_color(const std::optional<Color>& c) override {
    const std::string text = c ? fmt::format("rgba({},{},{},{})", c->r, c->g, c->b, c->a) : std::string("default");
    return op("set_background_color " + text, [&](Impl::WindowRecord& w) { w.state.background_color = c; });
  }
  BackendResult<NativeHandle> native_handle() override {
    return get<NativeHandle>("native_handle", [&](auto&) {
      return NativeHandle{NativeHandle::Kind::Headless, handle_};
    });
  }
  BackendResult<std::string> url() override { return get<std::string>("url", [](auto& w) { return w.state.url; }); }
  BackendResult<void> navigate(const std::string& u) override {
    auto r = op("navigate " + u, [&](Impl::WindowRecord& w) {
      w.state.url = u;
      w.state.served_path = impl_->serve(u);
    });
    if (r) impl_->page_loads(label_, u);
    return r;
  }
  BackendResult<void> reload() override {
    std::string u;
    auto r = op("reload", [&](Impl::WindowRecord& w) { u = w.state.url; });
    if (r) impl_->page_loads(label_, u);
    return r;
  }
  BackendResult<void> eval(const std::string& script) override {
    return op("eval", [&](Impl::WindowRecord& w) { w.state.scripts.push_back(script); });
  }
  void call_page_callback(std::uint32_t callback, const std::string& argument) override {
    std::lock_guard g(impl_->mutex);
    auto it = impl_->windows.find(label_);
    if (it != impl_->windows.end()) it->second->calls.push_back({callback, argument});
  }

  std::uint64_t handle_ = 0;

 private:
  template <class F>
  BackendResult<void> op(const std::string& text, F&& change) {
    const std::string name = text.substr(0, text.find(' '));
    if (auto e = impl_->fault(label_, name)) {
      detail::log().debug("[headless] {}: {} fails: {}", label_, text, *e);
      return std::unexpected(*e);
    }
    std::lock_guard g(impl_->mutex);
    auto it = impl_->windows.find(label_);
    if (it == impl_->windows.end()) return std::unexpected(std::string("window not found"));
    it->second->state.ops.push_back(text);
    change(*it->second);
    detail::log().debug("[headless] {}: {}", label_, text);
    return {};
  }
  template <class T, class F>
  BackendResult<T> get(const std::string& name, F&& read) {
    if (auto e = impl_->fault(label_, name)) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    auto it = impl_->windows.find(label_);
    if (it == impl_->windows.end()) return std::unexpected(std::string("window not found"));
    return read(*it->second);
  }

  std::shared_ptr<Impl> impl_;
  std::string label_;
};

class HeadlessTray final : public TrayBackend, public TrayPresence {
 public:
  HeadlessTray(std::shared_ptr<Impl> impl, std::string id) : impl_(std::move(impl)), id_(std::move(id)) {}
  ~HeadlessTray() override {
    std::lock_guard g(impl_->mutex);
    impl_->trays.erase(id_);
  }
  BackendResult<void> set_menu(const std::optional<Menu>& m) override {
    return op("set_menu", [&](HeadlessTrayState& t) { t.menu = m; });
  }
  BackendResult<void> set_icon(const std::optional<Image>& i) override {
    return op("set_icon", [&](HeadlessTrayState& t) { t.icon = i; });
  }
  BackendResult<void> set_tooltip(const std::optional<std::string>& s) override {
    return op("set_tooltip", [&](HeadlessTrayState& t) { t.tooltip = s; });
  }
  BackendResult<void> set_title(const std::optional<std::string>& s) override {
    return op("set_title", [&](HeadlessTrayState& t) { t.title = s; });
  }
  BackendResult<void> set_visible(bool v) override {
    return op("set_visible", [&](HeadlessTrayState& t) { t.visible = v; });
  }
  BackendResult<void> set_show_menu_on_left_click(bool v) override {
    return op("set_show_menu_on_left_click", [&](HeadlessTrayState& t) { t.show_menu_on_left_click = v; });
  }
  std::expected<bool, std::string> is_shown() override {
    if (auto e = impl_->fault(id_, "is_shown")) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    auto it = impl_->trays.find(id_);
    if (it == impl_->trays.end()) return std::unexpected(std::string("tray icon not found"));
    return it->second.visible && it->second.host;
  }

 private:
  template <class F>
  BackendResult<void> op(const std::string& name, F&& change) {
    if (auto e = impl_->fault(id_, name)) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    auto it = impl_->trays.find(id_);
    if (it == impl_->trays.end()) return std::unexpected(std::string("tray icon not found"));
    change(it->second);
    detail::log().debug("[headless] tray {}: {}", id_, name);
    return {};
  }
  std::shared_ptr<Impl> impl_;
  std::string id_;
};

}  // namespace

// --- services ----------------------------------------------------------------------------------

namespace headless_detail {

using Impl = HeadlessBackend::Impl;

class HeadlessServices final : public ShortcutService,
                               public NotificationService,
                               public OpenerService,
                               public DialogService,
                               public DeepLinkService {
 public:
  explicit HeadlessServices(Impl* impl) : impl_(impl) {}

  void set_sink(std::function<void(const Accelerator&, ShortcutState)> sink) override {
    std::lock_guard g(impl_->mutex);
    impl_->shortcut_sink = std::move(sink);
  }
  BackendResult<void> grab(const Accelerator& a) override {
    if (auto e = impl_->fault("", "grab")) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    impl_->grabbed.insert(a);
    return {};
  }
  void ungrab(const Accelerator& a) override {
    std::lock_guard g(impl_->mutex);
    impl_->grabbed.erase(a);
  }
  BackendResult<void> show(const Notification& n) override {
    if (auto e = impl_->fault("", "notify")) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    impl_->shown.push_back(n);
    return {};
  }
  BackendResult<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    return record("open_url", {OpenedItem::Kind::Url, url, with});
  }
  BackendResult<void> open_path(const std::string& path, const std::optional<std::string>& with) override {
    return record("open_path", {OpenedItem::Kind::Path, path, with});
  }
  BackendResult<void> reveal_item_in_dir(const std::string& path) override {
    return record("reveal", {OpenedItem::Kind::Reveal, path, std::nullopt});
  }
  void show(const DialogRequest& request, std::function<void(DialogAnswer)> done) override {
    std::lock_guard g(impl_->mutex);
    impl_->dialogs.emplace_back(request, std::move(done));
    impl_->dialog_cv.notify_all();
  }
  BackendResult<void> register_scheme(const std::string& scheme) override {
    if (auto e = impl_->fault("", "register_scheme")) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    impl_->schemes.insert(scheme);
    return {};
  }
  BackendResult<void> unregister_scheme(const std::string& scheme) override {
    if (auto e = impl_->fault("", "unregister_scheme")) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    impl_->schemes.erase(scheme);
    return {};
  }
  BackendResult<bool> is_registered(const std::string& scheme) override {
    std::lock_guard g(impl_->mutex);
    return impl_->schemes.contains(scheme);
  }

 private:
  BackendResult<void> record(const char* op, OpenedItem item) {
    if (auto e = impl_->fault("", op)) return std::unexpected(*e);
    std::lock_guard g(impl_->mutex);
    impl_->opened.push_back(std::move(item));
    return {};
  }
  Impl* impl_;
};

}  // namespace headless_detail

// --- HeadlessBackend ---------------------------------------------------------------------------

HeadlessBackend::Impl::~Impl() = default;

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->monitors = options.monitors.empty() ? default_monitors() : std::move(options.monitors);
  impl_->services = std::make_unique<headless_detail::HeadlessServices>(impl_.get());
}

HeadlessBackend::~HeadlessBackend() = default;

std::shared_ptr<HeadlessBackend> make_headless_backend(HeadlessOptions options) {
  return std::make_shared<HeadlessBackend>(std::move(options));
}

BackendResult<void> HeadlessBackend::attach(BackendHost& host, const Context& context) {
  {
    std::lock_guard g(impl_->host_mutex);
    if (impl_->host) return std::unexpected(std::string("the headless back end serves one application at a time"));
    impl_->host = &host;
    impl_->assets = context.assets;
  }
  std::lock_guard g(impl_->loop_mutex);
  impl_->quitting = false;
  impl_->woken = false;
  return {};
}

void HeadlessBackend::run() {
  for (;;) {
    BackendHost* host = nullptr;
    {
      std::unique_lock g(impl_->loop_mutex);
      impl_->loop_cv.wait(g, [&] { return impl_->woken || impl_->quitting; });
      if (impl_->quitting) return;
      impl_->woken = false;
    }
    {
      std::lock_guard g(impl_->host_mutex);
      host = impl_->host;
    }
    if (host) host->run_main_tasks();
  }
}

void HeadlessBackend::quit() {
  std::lock_guard g(impl_->loop_mutex);
  impl_->quitting = true;
  impl_->loop_cv.notify_all();
}

void HeadlessBackend::wake() {
  std::lock_guard g(impl_->loop_mutex);
  impl_->woken = true;
  impl_->loop_cv.notify_all();
}

void HeadlessBackend::detach() {
  std::deque<std::pair<DialogRequest, std::function<void(DialogAnswer)>>> dialogs;
  {
    std::lock_guard g(impl_->host_mutex);
    impl_->host = nullptr;
    impl_->assets.reset();
  }
  std::lock_guard g(impl_->mutex);
  dialogs.swap(impl_->dialogs);
  impl_->shortcut_sink = nullptr;
  impl_->dialog_cv.notify_all();
}

BackendResult<std::unique_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowConfig& config) {
  if (auto e = impl_->fault(config.label, "create")) return std::unexpected(*e);
  auto record = std::make_shared<Impl::WindowRecord>();
  auto& s = record->state;
  s.label = config.label;
  s.title = config.title;
  s.url = config.url;
  s.served_path = impl_->serve(config.url);
  s.data_directory = config.data_directory;
  s.visible = config.visible;
  s.always_on_top = config.always_on_top;
  s.skip_taskbar = config.skip_taskbar;
  s.decorations = config.decorations;
  s.resizable = config.resizable;
  s.focusable = config.focusable;
  s.transparent = config.transparent;
  s.shadow = config.shadow;
  s.background_color = config.background_color;
  s.background_throttling = config.background_throttling;
  auto window = std::make_unique<HeadlessWindow>(impl_, config.label);
  {
    std::lock_guard g(impl_->mutex);
    const Monitor* primary = impl_->primary_monitor();
    const double scale = primary ? primary->scale_factor : 1.0;
    s.scale_factor = scale;
    s.size = to_physical(config.inner_size, scale);
    if (config.min_size) s.min_size = to_physical(*config.min_size, scale);
    if (config.position) {
      s.position = to_physical(*config.position, scale);
    } else if (config.center && primary) {
      const auto& wa = primary->work_area;
      s.position = {static_cast<std::int32_t>(wa.position.x + (static_cast<std::int64_t>(wa.size.width) - s.size.width) / 2),
                    static_cast<std::int32_t>(wa.position.y + (static_cast<std::int64_t>(wa.size.height) - s.size.height) / 2)};
    }
    s.ops.push_back("create");
    window->handle_ = impl_->next_handle++;
    impl_->windows[config.label] = record;
    if (config.visible && config.focusable && config.focus_on_show) impl_->set_focus_to(config.label);
  }
  detail::log().debug("[headless] {}: create ({})", config.label, config.url);
  impl_->page_loads(config.label, config.url);
  return std::unique_ptr<WindowBackend>(std::move(window));
}

std::vector<Monitor> HeadlessBackend::monitors() {
  std::lock_guard g(impl_->mutex);
  return impl_->monitors;
}

BackendResult<std::unique_ptr<TrayBackend>> HeadlessBackend::create_tray(const TrayConfig& config) {
  if (auto e = impl_->fault(config.id, "create")) return std::unexpected(*e);
  HeadlessTrayState t;
  t.id = config.id;
  t.icon = config.icon;
  t.tooltip = config.tooltip;
  t.title = config.title;
  t.menu = config.menu;
  t.show_menu_on_left_click = config.show_menu_on_left_click;
  {
    std::lock_guard g(impl_->mutex);
    if (auto it = impl_->tray_hosts.find(config.id); it != impl_->tray_hosts.end()) t.host = it->second;
    impl_->trays[config.id] = std::move(t);
  }
  return std::unique_ptr<TrayBackend>(std::make_unique<HeadlessTray>(impl_, config.id));
}

ShortcutService* HeadlessBackend::shortcuts() { return impl_->services.get(); }
NotificationService* HeadlessBackend::notifications() { return impl_->services.get(); }
OpenerService* HeadlessBackend::opener() { return impl_->services.get(); }
DialogService* HeadlessBackend::dialogs() { return impl_->services.get(); }
DeepLinkService* HeadlessBackend::deep_links() { return impl_->services.get(); }

// --- inspection --------------------------------------------------------------------------------

std::optional<HeadlessWindowState> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard g(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  auto s = it->second->state;
  s.scale_factor = impl_->scale_for(s);
  return s;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard g(impl_->mutex);
  std::vector<std::string> out;
  for (auto& [l, w] : impl_->windows) out.push_back(l);
  return out;
}

std::vector<PageCall> HeadlessBackend::page_calls(std::string_view label) const {
  std::lock_guard g(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? std::vector<PageCall>{} : it->second->calls;
}

std::optional<HeadlessTrayState> HeadlessBackend::tray(std::string_view id) const {
  std::lock_guard g(impl_->mutex);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return std::nullopt;
  return it->second;
}

std::vector<Accelerator> HeadlessBackend::grabbed_shortcuts() const {
  std::lock_guard g(impl_->mutex);
  return {impl_->grabbed.begin(), impl_->grabbed.end()};
}

std::vector<Notification> HeadlessBackend::notifications_shown() const {
  std::lock_guard g(impl_->mutex);
  return impl_->shown;
}

std::vector<OpenedItem> HeadlessBackend::opened() const {
  std::lock_guard g(impl_->mutex);
  return impl_->opened;
}

std::vector<std::string> HeadlessBackend::registered_schemes() const {
  std::lock_guard g(impl_->mutex);
  return {impl_->schemes.begin(), impl_->schemes.end()};
}

void HeadlessBackend::fail_next(std::string target, std::string op, std::string error) {
  std::lock_guard g(impl_->mutex);
  impl_->faults[{std::move(target), std::move(op)}].push_back(std::move(error));
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard g(impl_->mutex);
  impl_->monitors = std::move(monitors);
}

void HeadlessBackend::set_tray_host(std::string id, bool host) {
  std::lock_guard g(impl_->mutex);
  if (auto it = impl_->trays.find(id); it != impl_->trays.end()) it->second.host = host;
  impl_->tray_hosts[std::move(id)] = host;
}

// --- actions -----------------------------------------------------------------------------------

bool HeadlessBackend::send_page_message(PageMessage message) {
  auto shared = std::make_shared<PageMessage>(std::move(message));
  return impl_->post([shared](BackendHost& h) { h.page_message(std::move(*shared)); });
}

bool HeadlessBackend::request_close(std::string label) {
  return impl_->post([label = std::move(label)](BackendHost& h) { h.close_requested(label); });
}

bool HeadlessBackend::end_page_process(std::string label, bool load_again, bool left) {
  std::string url;
  {
    std::lock_guard g(impl_->mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    it->second->state.ops.push_back("page process ended");
    url = it->second->state.url;
  }
  impl_->post([label, left](BackendHost& h) { h.page_process_ended(label, left); });
  if (load_again) impl_->page_loads(label, url);
  return true;
}

bool HeadlessBackend::reload(std::string label) {
  std::string url;
  {
    std::lock_guard g(impl_->mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    it->second->state.ops.push_back("reload");
    url = it->second->state.url;
  }
  impl_->page_loads(label, url);
  return true;
}

bool HeadlessBackend::click_tray(std::string id, TrayIconEvent event) {
  return impl_->post([id = std::move(id), event](BackendHost& h) { h.tray_event(id, event); });
}

bool HeadlessBackend::click_tray_menu(std::string id, std::string item) {
  return impl_->post([id = std::move(id), item = std::move(item)](BackendHost& h) { h.menu_event(id, item); });
}

bool HeadlessBackend::click_app_menu(std::string item) {
  return impl_->post([item = std::move(item)](BackendHost& h) { h.menu_event("", item); });
}

bool HeadlessBackend::request_exit(std::optional<int> code) {
  return impl_->post([code](BackendHost& h) { h.exit_requested(code); });
}

bool HeadlessBackend::shortcut(const Accelerator& accelerator, ShortcutState state) {
  {
    std::lock_guard g(impl_->mutex);
    if (!impl_->grabbed.contains(accelerator)) return false;
  }
  std::weak_ptr<Impl> weak = impl_;
  return impl_->post([weak, accelerator, state](BackendHost&) {
    auto impl = weak.lock();
    if (!impl) return;
    std::function<void(const Accelerator&, ShortcutState)> sink;
    {
      std::lock_guard g(impl->mutex);
      if (!impl->grabbed.contains(accelerator)) return;
      sink = impl->shortcut_sink;
    }
    if (sink) sink(accelerator, state);
  });
}

std::optional<DialogRequest> HeadlessBackend::wait_dialog(std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->mutex);
  if (!impl_->dialog_cv.wait_for(g, timeout, [&] { return !impl_->dialogs.empty(); })) return std::nullopt;
  return impl_->dialogs.front().first;
}

std::size_t HeadlessBackend::pending_dialogs() const {
  std::lock_guard g(impl_->mutex);
  return impl_->dialogs.size();
}

bool HeadlessBackend::answer_dialog(DialogAnswer answer) {
  std::function<void(DialogAnswer)> done;
  {
    std::lock_guard g(impl_->mutex);
    if (impl_->dialogs.empty()) return false;
    done = std::move(impl_->dialogs.front().second);
    impl_->dialogs.pop_front();
  }
  if (done) done(std::move(answer));
  return true;
}

bool HeadlessBackend::drop_dialog() {
  std::function<void(DialogAnswer)> done;
  {
    std::lock_guard g(impl_->mutex);
    if (impl_->dialogs.empty()) return false;
    done = std::move(impl_->dialogs.front().second);
    impl_->dialogs.pop_front();
  }
  // Released outside the lock: the caller's wait ends with the dialog dropped.
  done = nullptr;
  return true;
}

}  // namespace pelzan::framework
