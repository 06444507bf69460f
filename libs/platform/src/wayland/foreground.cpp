// The window that has the focus on a Wayland session. The X11 windows of Xwayland answer
// through the X11 back end (the compositor's window manager for Xwayland names the focused one
// in _NET_ACTIVE_WINDOW, and nothing while a Wayland window has the focus); the Wayland ones
// through the foreign-toplevel protocol, whose activated toplevel gives its app id (as both
// parts of the class: "foot", "org.gnome.Terminal") and title. A Wayland window's id has the top
// bit set, so it is never taken for an X11 window; its process comes from the compositor where
// it tells it (sway's tree), else it is not known (0).
#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "wayland-protocols/wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wayland/parts.hpp"

namespace pelzan::platform::wayland {

namespace {

constexpr WindowId kWaylandWindow = WindowId{1} << 63;

struct Toplevel {
  WindowId id = 0;
  std::string title, app_id;
  bool activated = false;
  // What the events since the last `done` said.
  std::string next_title, next_app_id;
  bool next_activated = false;
};

class WaylandForeground final : public Foreground {
 public:
  WaylandForeground(std::shared_ptr<Connection> conn, Foreground& x11, std::function<std::optional<std::uint32_t>()> focused_pid)
      : conn_(std::move(conn)), x11_(x11), focused_pid_(std::move(focused_pid)) {}

  void start() {
    if (!conn_->toplevels) return;
    auto held = conn_->lock();
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        conn_->bind(conn_->toplevels, &zwlr_foreign_toplevel_manager_v1_interface, 3));
    static const zwlr_foreign_toplevel_manager_v1_listener listener{&WaylandForeground::on_toplevel,
                                                                     &WaylandForeground::on_finished};
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    (void)conn_->roundtrip(held);
  }

  ~WaylandForeground() override {
    auto held = conn_->lock();
    for (auto& [handle, t] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    toplevels_.clear();
    if (manager_) {
      // The compositor answers `stop` with `finished` and then drops the object; the proxy goes
      // now, and what still comes for it is dropped by the client library.
      zwlr_foreign_toplevel_manager_v1_stop(manager_);
      zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
    conn_->flush();
  }

  std::expected<std::optional<WindowInfo>, std::string> active_window() override {
    auto x = x11_.active_window();
    if (x && *x) return x;
    auto held = conn_->lock();
    // Events the compositor sent before this question are in.
    if (manager_) (void)conn_->roundtrip(held);
    for (const auto& [handle, t] : toplevels_)
      if (t.activated) {
        WindowInfo w = info(t);
        held.unlock();
        if (focused_pid_) w.pid = focused_pid_().value_or(0);
        return std::optional<WindowInfo>(std::move(w));
      }
    if (!x) return std::unexpected(x.error());
    return std::optional<WindowInfo>();
  }

  std::expected<WindowInfo, std::string> describe(WindowId window) override {
    if (!is_wayland_window(window)) return x11_.describe(window);
    auto held = conn_->lock();
    for (const auto& [handle, t] : toplevels_)
      if (t.id == window) return info(t);
    return std::unexpected(fmt::format("no window {:#x}", window));
  }

  std::expected<void, std::string> activate(WindowId window) override {
    if (!is_wayland_window(window)) return x11_.activate(window);
    auto held = conn_->lock();
    for (const auto& [handle, t] : toplevels_)
      if (t.id == window) {
        zwlr_foreign_toplevel_handle_v1_activate(handle, conn_->seat());
        conn_->flush();
        return {};
      }
    return std::unexpected(fmt::format("no window {:#x}", window));
  }

  std::expected<ScreenRect, std::string> frame_rect(WindowId window) override {
    if (!is_wayland_window(window)) return x11_.frame_rect(window);
    return std::unexpected(std::string("a Wayland window's place on the screen is not told to other programs"));
  }

  std::expected<std::optional<ScreenPoint>, std::string> pointer_position() override { return x11_.pointer_position(); }

  // A terminal is told by its app id or, where the compositor names the window's process, by
  // the process's executable (`foot -a scratch` is still foot), and takes the clipboard on
  // Ctrl+Shift+V (foot, kitty, Alacritty, GNOME's and KDE's terminals: a Wayland-native terminal
  // has no X11 Shift+Insert habit to rely on). X11 windows paste as on an X11 desktop.
  PasteChord paste_chord(const std::optional<WindowInfo>& window) override {
    if (!window || !is_wayland_window(window->id) || !terminal(*window)) return paste_chord_for(window);
    return PasteChord{{vk::Control, vk::Shift}, U'v', 0};
  }

  std::optional<TerminalMatch> terminal(const WindowInfo& window) override {
    if (auto by_class = terminal_by_class(window)) return by_class;
    if (!is_wayland_window(window.id)) return std::nullopt;
    return terminal_process(window.pid);
  }

 private:
  // The executable of process `pid` (0: not known) when it is a terminal's.
  static std::optional<TerminalMatch> terminal_process(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    const std::string name = exe.filename().string();
    if (!terminal_marker(WindowInfo{0, 0, name, name, {}})) return std::nullopt;
    return TerminalMatch{TerminalMatch::By::Process, name};
  }

  static WindowInfo info(const Toplevel& t) { return WindowInfo{t.id, 0, t.app_id, t.app_id, t.title}; }

  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WaylandForeground*>(data);
    static const zwlr_foreign_toplevel_handle_v1_listener listener{
        &WaylandForeground::on_title,  &WaylandForeground::on_app_id, &WaylandForeground::on_output,
        &WaylandForeground::on_output, &WaylandForeground::on_state,  &WaylandForeground::on_done,
        &WaylandForeground::on_closed, &WaylandForeground::on_parent};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
    Toplevel& t = self->toplevels_[handle];
    t.id = kWaylandWindow | ++self->next_id_;
  }
  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* self = static_cast<WaylandForeground*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    if (self->manager_ == manager) self->manager_ = nullptr;
  }
  static Toplevel* find(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WaylandForeground*>(data);
    auto it = self->toplevels_.find(handle);
    return it == self->toplevels_.end() ? nullptr : &it->second;
  }
  static void on_title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    if (Toplevel* t = find(data, handle)) t->next_title = title;
  }
  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    if (Toplevel* t = find(data, handle)) t->next_app_id = app_id;
  }
  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
    Toplevel* t = find(data, handle);
    if (!t) return;
    t->next_activated = false;
    const auto* items = static_cast<const std::uint32_t*>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i)
      if (items[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->next_activated = true;
  }
  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel* t = find(data, handle);
    if (!t) return;
    t->title = t->next_title;
    t->app_id = t->next_app_id;
    t->activated = t->next_activated;
  }
  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WaylandForeground*>(data);
    self->toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
  }
  static void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

  std::shared_ptr<Connection> conn_;
  Foreground& x11_;
  std::function<std::optional<std::uint32_t>()> focused_pid_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

bool is_wayland_window(WindowId id) { return (id & kWaylandWindow) != 0; }

std::unique_ptr<Foreground> make_foreground(std::shared_ptr<Connection> conn, Foreground& x11,
                                            std::function<std::optional<std::uint32_t>()> focused_pid) {
  auto f = std::make_unique<WaylandForeground>(std::move(conn), x11, std::move(focused_pid));
  f->start();
  return f;
}

}  // namespace pelzan::platform::wayland
