// The interface a back end implements (headless here, GTK and WebKitGTK for the desktop).
//
// The core owns the rules (routing, access checks, event targets, exit, close requests);
// a back end owns the loop and the platform objects. Every method of Backend, WindowBackend
// and TrayBackend is called on the loop thread, except Backend::wake(), which any thread may
// call. A back end reports what happens through BackendHost, also on the loop thread.
//
// Windows: a close the user asks for is reported through close_requested and nothing more;
// the core decides (a handler may prevent it) and calls WindowBackend::destroy. Window events
// of the back end (focus, moves, sizes) go out through window_event, preferably posted rather
// than from inside a WindowBackend call. After detach() the core makes no further calls; the
// back end object itself may then be destroyed on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/accelerator.hpp"
#include "framework/access.hpp"
#include "framework/geometry.hpp"
#include "framework/invoke.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace pelzan::framework {

struct Context;

template <class T>
using BackendResult = std::expected<T, std::string>;

// A command sent by a page. The back end knows the window from the webview that sent it.
struct PageMessage {
  std::string window_label;
  std::string webview_label;
  Origin origin;
  std::string command;
  Payload payload;
  // Settles the page's pending call; called once, on the loop thread.
  std::function<void(Answer)> reply;
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // Runs the work posted to the loop thread (the back end calls it after wake()).
  virtual void run_main_tasks() = 0;
  // Posts work to the loop thread through the core's queue; false once the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  virtual void page_message(PageMessage message) = 0;
  virtual void page_load(std::string_view label, const PageLoadEvent& event) = 0;
  // The web process of the window's page ended without being asked to (a crash, a kill); the
  // page is gone before any reload begins. `left`: it died too often of late and is not loaded
  // again until its window is shown.
  virtual void page_process_ended(std::string_view label, bool left) = 0;
  // The user (or the system) asked to close the window.
  virtual void close_requested(std::string_view label) = 0;
  // The back end lost a window on its own (not through WindowBackend::destroy).
  virtual void window_destroyed(std::string_view label) = 0;
  // Focused, Moved, Resized, ScaleFactorChanged.
  virtual void window_event(std::string_view label, const WindowEvent& event) = 0;
  virtual void tray_event(std::string_view tray_id, const TrayIconEvent& event) = 0;
  // A menu item: of a tray (tray_id set) or of the application menu (empty tray_id).
  virtual void menu_event(std::string_view tray_id, std::string_view item_id) = 0;
  // The system asks the application to end (no code), or the back end passes a code on.
  virtual void exit_requested(std::optional<int> code) = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual BackendResult<void> show(bool take_focus) = 0;
  virtual BackendResult<void> hide() = 0;
  // Destroys the platform window; the core then reports Destroyed itself.
  virtual void destroy() = 0;
  virtual BackendResult<void> set_focus() = 0;
  virtual BackendResult<void> set_focusable(bool focusable) = 0;
  virtual BackendResult<bool> is_visible() = 0;
  virtual BackendResult<bool> is_focused() = 0;
  virtual BackendResult<bool> is_minimized() = 0;
  virtual BackendResult<void> minimize() = 0;
  virtual BackendResult<void> unminimize() = 0;
  virtual BackendResult<bool> is_maximized() = 0;
  virtual BackendResult<void> maximize() = 0;
  virtual BackendResult<void> unmaximize() = 0;
  virtual BackendResult<bool> is_fullscreen() = 0;
  virtual BackendResult<void> set_fullscreen(bool fullscreen) = 0;
  virtual BackendResult<bool> is_always_on_top() = 0;
  virtual BackendResult<void> set_always_on_top(bool on_top) = 0;
  virtual BackendResult<void> set_skip_taskbar(bool skip) = 0;
  virtual BackendResult<bool> is_decorated() = 0;
  virtual BackendResult<void> set_decorations(bool decorations) = 0;
  virtual BackendResult<bool> is_resizable() = 0;
  virtual BackendResult<void> set_resizable(bool resizable) = 0;
  virtual BackendResult<std::string> title() = 0;
  virtual BackendResult<void> set_title(const std::string& title) = 0;
  virtual BackendResult<PhysicalSize> inner_size() = 0;
  virtual BackendResult<PhysicalSize> outer_size() = 0;
  virtual BackendResult<void> set_size(const Size& size) = 0;
  virtual BackendResult<void> set_min_size(const std::optional<Size>& size) = 0;
  virtual BackendResult<PhysicalPosition> inner_position() = 0;
  virtual BackendResult<PhysicalPosition> outer_position() = 0;
  virtual BackendResult<void> set_position(const Position& position) = 0;
  virtual BackendResult<double> scale_factor() = 0;
  virtual BackendResult<void> start_dragging() = 0;
  virtual BackendResult<void> set_ignore_cursor_events(bool ignore) = 0;
  virtual BackendResult<void> set_background_color(const std::optional<Color>& color) = 0;
  virtual BackendResult<NativeHandle> native_handle() = 0;
  virtual BackendResult<std::string> url() = 0;
  virtual BackendResult<void> navigate(const std::string& url) = 0;
  virtual BackendResult<void> reload() = 0;
  virtual BackendResult<void> eval(const std::string& script) = 0;
  // Calls the page's callback number `callback` with one JSON argument (event deliveries
  // {"event","id","payload"}, shortcut events).
  virtual void call_page_callback(std::uint32_t callback, const std::string& json_argument) = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual BackendResult<void> set_menu(const std::optional<Menu>& menu) = 0;
  virtual BackendResult<void> set_icon(const std::optional<Image>& icon) = 0;
  virtual BackendResult<void> set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual BackendResult<void> set_title(const std::optional<std::string>& title) = 0;
  virtual BackendResult<void> set_visible(bool visible) = 0;
  virtual BackendResult<void> set_show_menu_on_left_click(bool show) = 0;
};

// Platform services of the built-in plugins. A back end without one answers nullptr and the
// plugin's set-up fails with a clear reason.
enum class ShortcutState : std::uint8_t { Pressed, Released };

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // The sink gets every press and release of a grabbed accelerator, on the loop thread.
  virtual void set_sink(std::function<void(const Accelerator&, ShortcutState)> sink) = 0;
  virtual BackendResult<void> grab(const Accelerator& accelerator) = 0;
  virtual void ungrab(const Accelerator& accelerator) = 0;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual BackendResult<void> show(const Notification& notification) = 0;
};

class OpenerService {
 public:
  virtual ~OpenerService() = default;
  // `with`: a program to open it with instead of the desktop's default handler.
  virtual BackendResult<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  virtual BackendResult<void> open_path(const std::string& path, const std::optional<std::string>& with) = 0;
  virtual BackendResult<void> reveal_item_in_dir(const std::string& path) = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  enum class Kind : std::uint8_t { Open, Save, Message, Ask, Confirm };
  Kind kind = Kind::Open;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::string message;             // Message, Ask, Confirm
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  std::optional<std::string> parent_window;
};

// Open: the chosen paths (none when cancelled). Save: one path or none. Message: nothing.
// Ask, Confirm: `accepted`.
struct DialogAnswer {
  std::vector<std::string> paths;
  bool accepted = false;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows the dialog; `done` may be called later from any thread, exactly once.
  virtual void show(const DialogRequest& request, std::function<void(DialogAnswer)> done) = 0;
};

class DeepLinkService {
 public:
  virtual ~DeepLinkService() = default;
  virtual BackendResult<void> register_scheme(const std::string& scheme) = 0;
  virtual BackendResult<void> unregister_scheme(const std::string& scheme) = 0;
  virtual BackendResult<bool> is_registered(const std::string& scheme) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  // Called once during the build, on the thread that becomes the loop thread.
  virtual BackendResult<void> attach(BackendHost& host, const Context& context) = 0;
  // Runs the loop until quit(); calls host.run_main_tasks() whenever wake() was called.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Any thread: asks the loop to call host.run_main_tasks() soon.
  virtual void wake() = 0;
  // Called after the loop has ended, before the core drops its objects.
  virtual void detach() {}

  virtual BackendResult<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) = 0;
  // In the system's order; the primary one flagged.
  virtual std::vector<Monitor> monitors() = 0;
  virtual BackendResult<std::unique_ptr<TrayBackend>> create_tray(const TrayConfig& config) = 0;

  virtual ShortcutService* shortcuts() { return nullptr; }
  virtual NotificationService* notifications() { return nullptr; }
  virtual OpenerService* opener() { return nullptr; }
  virtual DialogService* dialogs() { return nullptr; }
  virtual DeepLinkService* deep_links() { return nullptr; }
};

}  // namespace pelzan::framework
