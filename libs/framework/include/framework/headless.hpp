// The headless back end: no display. A window is a record that keeps the values it was given
// and logs every operation; pages are records that collect what the native side calls back;
// monitors come from a fixture; tray, shortcuts, notifications, opener, dialogs and deep links
// record what they were asked. Tests (and the tool-server mode) drive it: send page messages,
// close requests, tray clicks, shortcut presses, dialog answers and exit requests.
//
// Control and inspection methods may be called from any thread; actions run on the loop
// thread and answer false once the loop has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.hpp"

namespace pelzan::framework {

struct HeadlessOptions {
  // Empty: one monitor "headless-1" of 1920 × 1080 at (0, 0), scale 1, primary, whose work area
  // leaves a 40-pixel bar at the bottom.
  std::vector<Monitor> monitors;
};

struct HeadlessWindowState {
  std::string label;
  std::string title;
  std::string url;             // as configured or navigated
  std::string served_path;     // the store path that answered the page ("" without assets)
  std::string data_directory;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool resizable = true;
  bool focusable = true;
  bool transparent = false;
  bool shadow = true;
  bool ignore_cursor_events = false;
  bool background_throttling = true;
  PhysicalPosition position;   // outer = inner: a headless window has no frame
  PhysicalSize size;
  std::optional<PhysicalSize> min_size;
  std::optional<Color> background_color;
  double scale_factor = 1.0;
  std::vector<std::string> ops;      // "show", "hide", "set_size Logical(480x76)", …
  std::vector<std::string> scripts;  // evaluated scripts
};

struct PageCall {
  std::uint32_t callback = 0;
  std::string argument;  // JSON text
};

struct HeadlessTrayState {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool visible = true;
  bool show_menu_on_left_click = true;
  // Whether the desktop has a tray that takes the icon (see set_tray_host): the icon is shown
  // (tray_icon_shown) while it is visible and has a host.
  bool host = true;
};

struct OpenedItem {
  enum class Kind : std::uint8_t { Url, Path, Reveal };
  Kind kind = Kind::Url;
  std::string target;
  std::optional<std::string> with;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;

  // Backend
  std::string_view name() const override { return "headless"; }
  BackendResult<void> attach(BackendHost& host, const Context& context) override;
  void run() override;
  void quit() override;
  void wake() override;
  void detach() override;
  BackendResult<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) override;
  std::vector<Monitor> monitors() override;
  BackendResult<std::unique_ptr<TrayBackend>> create_tray(const TrayConfig& config) override;
  ShortcutService* shortcuts() override;
  NotificationService* notifications() override;
  OpenerService* opener() override;
  DialogService* dialogs() override;
  DeepLinkService* deep_links() override;

  // Inspection.
  std::optional<HeadlessWindowState> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::vector<PageCall> page_calls(std::string_view label) const;
  std::optional<HeadlessTrayState> tray(std::string_view id) const;
  std::vector<Accelerator> grabbed_shortcuts() const;
  std::vector<Notification> notifications_shown() const;
  std::vector<OpenedItem> opened() const;
  std::vector<std::string> registered_schemes() const;

  // Faults at the edge: the next call of `op` ("show", "hide", "set_position", …, or for the
  // services "grab", "notify", "open_url", "open_path", "reveal", "register_scheme") on
  // `target` (a window label, a tray id, or "" for the services) fails with `error`.
  void fail_next(std::string target, std::string op, std::string error);
  void set_monitors(std::vector<Monitor> monitors);
  // Whether the desktop has a tray for the icon `id` (it has one unless told otherwise); without
  // one the icon is not shown.
  void set_tray_host(std::string id, bool host);

  // What a user, a page or the system does.
  bool send_page_message(PageMessage message);
  bool request_close(std::string label);
  bool reload(std::string label);
  // The page's web process dies (as a crash would end it), and the page is loaded again when
  // `load_again`; `left` tells that it died too often and waits for its window to be shown.
  bool end_page_process(std::string label, bool load_again = true, bool left = false);
  bool click_tray(std::string id, TrayIconEvent event);
  bool click_tray_menu(std::string id, std::string item);
  bool click_app_menu(std::string item);
  bool request_exit(std::optional<int> code);
  bool shortcut(const Accelerator& accelerator, ShortcutState state);
  // Dialogs wait until answered, oldest first.
  std::optional<DialogRequest> wait_dialog(std::chrono::milliseconds timeout) const;
  std::size_t pending_dialogs() const;
  bool answer_dialog(DialogAnswer answer);
  // Drops the oldest pending dialog unanswered (its caller sees the dialog dropped).
  bool drop_dialog();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<HeadlessBackend> make_headless_backend(HeadlessOptions options = {});

}  // namespace pelzan::framework
