// Windows: created from a WindowConfig, reached through copyable Window handles. Every
// operation may be called from any thread; it runs on the loop thread (the caller waits for
// it) and answers an error text when the window is gone or the back end refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/geometry.hpp"

namespace pelzan::framework {

class App;
class Window;
class ResourceTable;
namespace detail {
class AppCore;
struct WindowEntry;
}  // namespace detail

struct PageLoadEvent {
  enum class Phase : std::uint8_t { Started, Finished };
  Phase phase = Phase::Started;
  std::string url;
};
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;

// One document shown in a window: the window's label and the serial of the load that made it
// (1 for the first document, one more for every document after it). A page ends when its
// window starts loading another document (a reload, a navigation), when its web process ends
// (a crash, the system's out-of-memory killer), or when its window goes. What a page started
// and never ended (a microphone it opened) is its owner's to end then: see App::on_page_end.
struct PageRef {
  std::string window;
  std::uint64_t serial = 0;  // 0: no page (a call that came from no document)
  bool operator==(const PageRef&) const = default;
};
struct PageEnd {
  enum class Reason : std::uint8_t { Replaced, ProcessEnded, WindowGone };
  PageRef page;
  Reason reason = Reason::Replaced;
  // Its process died too often of late: the window keeps its last frame, answers nothing, and
  // loads the page again when it is next shown.
  bool left = false;
};
// "loaded again", "its process ended", "its window went": for log lines.
std::string_view page_end_reason_text(PageEnd::Reason reason);
using PageEndHandler = std::function<void(const PageEnd&)>;

struct WindowConfig {
  std::string label;                       // letters, digits, '-', '/', ':', '_'
  std::string url = "index.html";          // a page of the asset store, or an absolute URL
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<Position> position;        // nothing: where `center` says
  bool center = false;                     // centred in its monitor's work area
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool focus_on_show = true;
  std::optional<Color> background_color;
  bool background_throttling = true;
  // False: the page is drawn without compositing, so without the GL buffers and contexts of
  // the compositor (CSS backdrop filters are then not drawn; WebGL still works). A transparent
  // window on a screen without a compositor is drawn solid, and then without compositing too.
  bool hardware_acceleration = true;
  std::string data_directory;              // the webview's data folder; empty: the back end's
  // A page that stays loaded for the program's whole run and runs the same few handlers many
  // times a day (the floating panel): its script engine keeps its memory within a band over
  // weeks. On the GTK back end its web process's JavaScriptCore collects the whole heap at every
  // collection, where with generations what the handlers leave behind waited minutes for a full
  // one; the other windows keep the generations. The website data (local storage) stays shared
  // with the other windows.
  bool bounded_script_memory = false;
  PageLoadHandler on_page_load;
};

// Window events, delivered on the loop thread to the application's window-event handler and
// to the window's own handlers. A close request may be prevented; otherwise the window is
// destroyed and Destroyed follows.
class WindowEvent {
 public:
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged };
  static WindowEvent close_requested();
  static WindowEvent destroyed();
  static WindowEvent focused(bool focused);
  static WindowEvent moved(PhysicalPosition position);
  static WindowEvent resized(PhysicalSize size);
  static WindowEvent scale_factor_changed(double scale);

  Kind kind() const { return kind_; }
  bool focused() const { return focused_; }
  PhysicalPosition position() const { return position_; }
  PhysicalSize size() const { return size_; }
  double scale_factor() const { return scale_; }

  // CloseRequested only: keeps the window.
  void prevent_close() const;
  bool close_prevented() const;

 private:
  Kind kind_ = Kind::CloseRequested;
  bool focused_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
  double scale_ = 1.0;
  std::shared_ptr<bool> prevented_;
};
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

// A platform handle of the window for code that talks to the windowing system itself.
struct NativeHandle {
  enum class Kind : std::uint8_t { Headless, X11 };
  Kind kind = Kind::Headless;
  std::uint64_t id = 0;  // the X11 window id for X11
};

template <class T>
using WindowResult = std::expected<T, std::string>;

class Window {
 public:
  const std::string& label() const;
  App app() const;
  bool exists() const;

  WindowResult<void> show() const;
  // Shows without taking the keyboard focus from the application that has it.
  WindowResult<void> show_without_focus() const;
  WindowResult<void> hide() const;
  // Asks to close: the close request may be prevented by a handler.
  WindowResult<void> close() const;
  // Destroys without a close request.
  WindowResult<void> destroy() const;
  WindowResult<void> set_focus() const;
  WindowResult<void> set_focusable(bool focusable) const;
  WindowResult<bool> is_visible() const;
  WindowResult<bool> is_focused() const;
  WindowResult<bool> is_minimized() const;
  WindowResult<void> minimize() const;
  WindowResult<void> unminimize() const;
  WindowResult<bool> is_maximized() const;
  WindowResult<void> maximize() const;
  WindowResult<void> unmaximize() const;
  WindowResult<bool> is_fullscreen() const;
  WindowResult<void> set_fullscreen(bool fullscreen) const;
  WindowResult<bool> is_always_on_top() const;
  WindowResult<void> set_always_on_top(bool on_top) const;
  WindowResult<void> set_skip_taskbar(bool skip) const;
  WindowResult<bool> is_decorated() const;
  WindowResult<void> set_decorations(bool decorations) const;
  WindowResult<bool> is_resizable() const;
  WindowResult<void> set_resizable(bool resizable) const;
  WindowResult<std::string> title() const;
  WindowResult<void> set_title(std::string title) const;

  WindowResult<PhysicalSize> inner_size() const;
  WindowResult<PhysicalSize> outer_size() const;
  WindowResult<void> set_size(Size size) const;
  WindowResult<void> set_min_size(std::optional<Size> size) const;
  WindowResult<PhysicalPosition> inner_position() const;
  WindowResult<PhysicalPosition> outer_position() const;
  WindowResult<void> set_position(Position position) const;
  WindowResult<void> center() const;
  WindowResult<double> scale_factor() const;
  // The monitor the window's centre lies on (the nearest one when none contains it).
  WindowResult<std::optional<Monitor>> current_monitor() const;
  WindowResult<void> start_dragging() const;
  WindowResult<void> set_ignore_cursor_events(bool ignore) const;
  // Window and webview background; nothing restores the default.
  WindowResult<void> set_background_color(std::optional<Color> color) const;
  WindowResult<NativeHandle> native_handle() const;

  // The page.
  WindowResult<std::string> url() const;
  WindowResult<void> navigate(std::string url) const;
  WindowResult<void> reload() const;
  WindowResult<void> eval(std::string script) const;

  // Adds a handler for this window's events; it lives as long as the window.
  void on_window_event(std::function<void(const WindowEvent&)> handler) const;
  // Native resources handed to this window's page ("rid"), closed by `plugin:resources|close`.
  std::shared_ptr<ResourceTable> resources() const;

  // Built by the framework.
  explicit Window(std::shared_ptr<detail::WindowEntry> entry);

 private:
  std::shared_ptr<detail::WindowEntry> entry_;
};

bool is_valid_window_label(std::string_view label);

}  // namespace pelzan::framework
