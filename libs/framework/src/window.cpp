#include "framework/window.hpp"

#include <cctype>

#include "core.hpp"

namespace pelzan::framework {

using detail::AppCore;
using detail::WindowEntry;

// --- WindowEvent -------------------------------------------------------------------------------

WindowEvent WindowEvent::close_requested() {
  WindowEvent e;
  e.kind_ = Kind::CloseRequested;
  e.prevented_ = std::make_shared<bool>(false);
  return e;
}
WindowEvent WindowEvent::destroyed() {
  WindowEvent e;
  e.kind_ = Kind::Destroyed;
  return e;
}
WindowEvent WindowEvent::focused(bool f) {
  WindowEvent e;
  e.kind_ = Kind::Focused;
  e.focused_ = f;
  return e;
}
WindowEvent WindowEvent::moved(PhysicalPosition p) {
  WindowEvent e;
  e.kind_ = Kind::Moved;
  e.position_ = p;
  return e;
}
WindowEvent WindowEvent::resized(PhysicalSize s) {
  WindowEvent e;
  e.kind_ = Kind::Resized;
  e.size_ = s;
  return e;
}
WindowEvent WindowEvent::scale_factor_changed(double s) {
  WindowEvent e;
  e.kind_ = Kind::ScaleFactorChanged;
  e.scale_ = s;
  return e;
}
void WindowEvent::prevent_close() const {
  if (prevented_) *prevented_ = true;
}
bool WindowEvent::close_prevented() const { return prevented_ && *prevented_; }

bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// --- Window ------------------------------------------------------------------------------------

namespace {

template <class R, class F>
WindowResult<R> on_backend(const std::shared_ptr<WindowEntry>& e, F fn) {
  auto core = e->core.lock();
  if (!core) return std::unexpected(std::string(detail::kWindowGone));
  return core->call<R>([e, fn = std::move(fn)]() -> WindowResult<R> {
    if (e->destroyed.load() || !e->backend) return std::unexpected(std::string(detail::kWindowGone));
    return fn(*e->backend);
  });
}

}  // namespace

Window::Window(std::shared_ptr<WindowEntry> entry) : entry_(std::move(entry)) {}

const std::string& Window::label() const { return entry_->label; }

App Window::app() const { return App(entry_->core.lock()); }

bool Window::exists() const { return !entry_->destroyed.load() && !entry_->core.expired(); }

WindowResult<void> Window::show() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.show(true); });
}
WindowResult<void> Window::show_without_focus() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.show(false); });
}
WindowResult<void> Window::hide() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.hide(); });
}
WindowResult<void> Window::close() const {
  auto core = entry_->core.lock();
  if (!core) return std::unexpected(std::string(detail::kWindowGone));
  auto e = entry_;
  return core->call<void>([core, e]() -> WindowResult<void> {
    if (e->destroyed.load()) return std::unexpected(std::string(detail::kWindowGone));
    core->close_window(e);
    return {};
  });
}
WindowResult<void> Window::destroy() const {
  auto core = entry_->core.lock();
  if (!core) return std::unexpected(std::string(detail::kWindowGone));
  auto e = entry_;
  return core->call<void>([core, e]() -> WindowResult<void> {
    if (e->destroyed.load()) return std::unexpected(std::string(detail::kWindowGone));
    core->destroy_window(e, false);
    return {};
  });
}
WindowResult<void> Window::set_focus() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.set_focus(); });
}
WindowResult<void> Window::set_focusable(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_focusable(v); });
}
WindowResult<bool> Window::is_visible() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_visible(); });
}
WindowResult<bool> Window::is_focused() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_focused(); });
}
WindowResult<bool> Window::is_minimized() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_minimized(); });
}
WindowResult<void> Window::minimize() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.minimize(); });
}
WindowResult<void> Window::unminimize() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.unminimize(); });
}
WindowResult<bool> Window::is_maximized() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_maximized(); });
}
WindowResult<void> Window::maximize() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.maximize(); });
}
WindowResult<void> Window::unmaximize() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.unmaximize(); });
}
WindowResult<bool> Window::is_fullscreen() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_fullscreen(); });
}
WindowResult<void> Window::set_fullscreen(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_fullscreen(v); });
}
WindowResult<bool> Window::is_always_on_top() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_always_on_top(); });
}
WindowResult<void> Window::set_always_on_top(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_always_on_top(v); });
}
WindowResult<void> Window::set_skip_taskbar(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_skip_taskbar(v); });
}
WindowResult<bool> Window::is_decorated() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_decorated(); });
}
WindowResult<void> Window::set_decorations(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_decorations(v); });
}
WindowResult<bool> Window::is_resizable() const {
  return on_backend<bool>(entry_, [](WindowBackend& b) { return b.is_resizable(); });
}
WindowResult<void> Window::set_resizable(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_resizable(v); });
}
WindowResult<std::string> Window::title() const {
  return on_backend<std::string>(entry_, [](WindowBackend& b) { return b.title(); });
}
WindowResult<void> Window::set_title(std::string t) const {
  return on_backend<void>(entry_, [t = std::move(t)](WindowBackend& b) { return b.set_title(t); });
}
WindowResult<PhysicalSize> Window::inner_size() const {
  return on_backend<PhysicalSize>(entry_, [](WindowBackend& b) { return b.inner_size(); });
}
WindowResult<PhysicalSize> Window::outer_size() const {
  return on_backend<PhysicalSize>(entry_, [](WindowBackend& b) { return b.outer_size(); });
}
WindowResult<void> Window::set_size(Size s) const {
  return on_backend<void>(entry_, [s](WindowBackend& b) { return b.set_size(s); });
}
WindowResult<void> Window::set_min_size(std::optional<Size> s) const {
  return on_backend<void>(entry_, [s](WindowBackend& b) { return b.set_min_size(s); });
}
WindowResult<PhysicalPosition> Window::inner_position() const {
  return on_backend<PhysicalPosition>(entry_, [](WindowBackend& b) { return b.inner_position(); });
}
WindowResult<PhysicalPosition> Window::outer_position() const {
  return on_backend<PhysicalPosition>(entry_, [](WindowBackend& b) { return b.outer_position(); });
}
WindowResult<void> Window::set_position(Position p) const {
  return on_backend<void>(entry_, [p](WindowBackend& b) { return b.set_position(p); });
}
WindowResult<double> Window::scale_factor() const {
  return on_backend<double>(entry_, [](WindowBackend& b) { return b.scale_factor(); });
}
WindowResult<std::optional<Monitor>> Window::current_monitor() const {
  auto core = entry_->core.lock();
  if (!core) return std::unexpected(std::string(detail::kWindowGone));
  auto e = entry_;
  return core->call<std::optional<Monitor>>([core, e]() -> WindowResult<std::optional<Monitor>> {
    if (e->destroyed.load() || !e->backend) return std::unexpected(std::string(detail::kWindowGone));
    return core->current_monitor(*e);
  });
}
WindowResult<void> Window::center() const {
  auto core = entry_->core.lock();
  if (!core) return std::unexpected(std::string(detail::kWindowGone));
  auto e = entry_;
  return core->call<void>([core, e]() -> WindowResult<void> {
    if (e->destroyed.load() || !e->backend) return std::unexpected(std::string(detail::kWindowGone));
    auto monitor = core->current_monitor(*e);
    if (!monitor) return std::unexpected(std::string("no monitor to centre the window on"));
    auto size = e->backend->outer_size();
    if (!size) return std::unexpected(size.error());
    const auto& wa = monitor->work_area;
    const std::int64_t x = wa.position.x + (static_cast<std::int64_t>(wa.size.width) - size->width) / 2;
    const std::int64_t y = wa.position.y + (static_cast<std::int64_t>(wa.size.height) - size->height) / 2;
    return e->backend->set_position(PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
  });
}
WindowResult<void> Window::start_dragging() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.start_dragging(); });
}
WindowResult<void> Window::set_ignore_cursor_events(bool v) const {
  return on_backend<void>(entry_, [v](WindowBackend& b) { return b.set_ignore_cursor_events(v); });
}
WindowResult<void> Window::set_background_color(std::optional<Color> c) const {
  return on_backend<void>(entry_, [c](WindowBackend& b) { return b.set_background_color(c); });
}
WindowResult<NativeHandle> Window::native_handle() const {
  return on_backend<NativeHandle>(entry_, [](WindowBackend& b) { return b.native_handle(); });
}
WindowResult<std::string> Window::url() const {
  return on_backend<std::string>(entry_, [](WindowBackend& b) { return b.url(); });
}
WindowResult<void> Window::navigate(std::string u) const {
  return on_backend<void>(entry_, [u = std::move(u)](WindowBackend& b) { return b.navigate(u); });
}
WindowResult<void> Window::reload() const {
  return on_backend<void>(entry_, [](WindowBackend& b) { return b.reload(); });
}
WindowResult<void> Window::eval(std::string script) const {
  return on_backend<void>(entry_, [s = std::move(script)](WindowBackend& b) { return b.eval(s); });
}

void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  if (entry_->destroyed.load()) return;
  std::lock_guard g(entry_->mutex);
  entry_->handlers.push_back(std::move(handler));
}

std::shared_ptr<ResourceTable> Window::resources() const { return entry_->resources; }

}  // namespace pelzan::framework
