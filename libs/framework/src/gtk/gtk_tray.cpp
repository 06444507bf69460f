// The tray icon. Where a status-notifier host answers on the session bus, through Ayatana
// AppIndicator; otherwise, on X11, through a GtkStatusIcon, which the desktop's XEmbed tray
// (the `_NET_SYSTEM_TRAY_S<n>` selection owner: tint2, stalonetray, older panels) takes in,
// also one that starts after the program. Without either the tray keeps its model so that
// later changes still succeed, shows nothing, and says so (TrayPresence). A status-notifier host
// that starts after the program gets the icon (AwaitingHostTray).
//
// Most status-notifier hosts open the menu on a left click themselves; others (swaybar) call
// the item's Activate, which AppIndicator's item does not offer: the tray answers it itself
// (see ActivateFilter) as a left click on the icon. A host that draws no menus leaves the menu's
// items out of reach: such an icon counts as not shown (TrayPresence) unless the host itself has
// read the menu, so that the application keeps another way out. The XEmbed icon passes every press and release on, opens the menu on
// a right click (and on a left one when asked to), as the framework's tray does elsewhere.
#include <fmt/format.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "../log.hpp"
#include "../private_dirs.hpp"
#include "framework/tray_presence.hpp"
#include "gtk_internal.hpp"

namespace pelzan::framework::gtk_detail {

namespace {

constexpr int kBusTimeoutMs = 1000;

bool bus_address_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The folder the icon files go to, this user's alone and new for each tray: made by mkdtemp in
// the session's runtime folder where it is usable, else in the temporary folder, so no other
// account can make it first. The status-notifier host (a process of this user) reads the
// icons there.
std::expected<std::filesystem::path, std::string> icon_dir(const std::string& identifier) {
  std::filesystem::path base;
  if (auto runtime = detail::usable_runtime_dir()) {
    base = *runtime;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  auto dir = detail::make_unique_private_folder(base, identifier + "-tray-");
  if (!dir) return std::unexpected(fmt::format("no folder for the tray's icons: {}", dir.error()));
  return dir;
}

GdkPixbuf* pixbuf_of(const Image& image, std::string& error) {
  if (image.format() == Image::Format::Rgba) {
    GBytes* bytes = g_bytes_new(image.bytes().data(), image.bytes().size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
                                             static_cast<int>(image.height()), static_cast<int>(image.width() * 4));
    g_bytes_unref(bytes);
    if (!p) error = "the icon's pixels cannot be read";
    return p;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* e = nullptr;
  GdkPixbuf* p = nullptr;
  if (gdk_pixbuf_loader_write(loader, image.bytes().data(), image.bytes().size(), &e) &&
      gdk_pixbuf_loader_close(loader, &e)) {
    p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (p) g_object_ref(p);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (!p) error = fmt::format("the icon cannot be decoded: {}", e ? e->message : "no image");
  if (e) g_error_free(e);
  g_object_unref(loader);
  return p;
}

// A GTK menu of the model's entries; an activated item calls `on_item` with `data` (its id is
// the item's "pelzan-item-id"). The caller owns the one reference it answers.
GtkWidget* gtk_menu_of(const std::optional<Menu>& menu, GCallback on_item, gpointer data) {
  GtkWidget* m = gtk_menu_new();
  g_object_ref_sink(m);
  if (menu) {
    for (const auto& entry : menu->entries()) {
      GtkWidget* w = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        w = gtk_menu_item_new_with_label(item->text.c_str());
        gtk_widget_set_sensitive(w, item->enabled);
        g_object_set_data_full(G_OBJECT(w), "pelzan-item-id", g_strdup(item->id.c_str()), g_free);
        g_signal_connect(w, "activate", on_item, data);
      } else {
        w = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
  }
  gtk_widget_show_all(m);
  return m;
}

void drop_gtk_menu(GtkWidget*& menu) {
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  menu = nullptr;
}

// The id of a menu item made by gtk_menu_of.
const char* item_id_of(GtkMenuItem* item) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pelzan-item-id"));
}

// An activated item of tray `tray`'s menu, handed to the application's loop.
void post_menu_event(const PostFn& post, const std::string& tray, GtkMenuItem* item) {
  const char* id = item_id_of(item);
  if (!id) return;
  post([tray, item_id = std::string(id)](BackendHost& h) { h.menu_event(tray, item_id); });
}

// Whether an XEmbed system tray runs on the default screen: the owner of its manager selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The object path AppIndicator gives the item of `indicator_id`: every character but a letter or
// a digit becomes '_'.
std::string indicator_path(const std::string& indicator_id) {
  std::string clean = indicator_id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

// Status-notifier hosts known to draw no menus of an item: they call Activate, SecondaryActivate
// and ContextMenu and nothing else (swaybar before its menus; one that reads a menu shows it).
constexpr std::string_view kHostsWithoutMenus[] = {"swaybar"};

// The executable's file name of process `pid`, empty when it cannot be read.
std::string executable_name(std::uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? std::string() : exe.filename().string();
}

// The process id of the connection that owns bus name `name`, if the bus tells it.
std::optional<std::uint32_t> owner_pid(GDBusConnection* bus, const std::string& name) {
  GError* e = nullptr;
  GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
  if (!pid) {
    if (e) g_error_free(e);
    return std::nullopt;
  }
  guint32 value = 0;
  g_variant_get(pid, "(u)", &value);
  g_variant_unref(pid);
  return value;
}

// The bus's connections that read an item's menu (com.canonical.dbusmenu calls on it), by their
// unique names. Written by the bus filter on GDBus's worker thread, read on the loop thread.
struct MenuReaders {
  static constexpr std::size_t kAtMost = 64;
  std::mutex mutex;
  std::set<std::string> names;
  void add(std::string_view name) {
    std::lock_guard lock(mutex);
    if (names.size() < kAtMost) names.emplace(name);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return {names.begin(), names.end()};
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mutex);
    names.erase(name);
  }
};

// Whether the item's menu is out of reach: every status-notifier host on the bus is one known to
// draw no menus, and none of them has read the menu. Hosts own a name
// "org.kde.StatusNotifierHost-…" (or the freedesktop one) by the status-notifier protocol's
// convention and are told by their process's executable; a read counts only from the process of
// a host that is on the bus now, so that no other process's call (nor a host gone since) puts
// the menu within reach. A bus on which no host can be told counts as one whose host draws
// menus.
bool menu_out_of_reach(GDBusConnection* bus, MenuReaders& readers) {
  GError* e = nullptr;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
  if (!names) {
    if (e) g_error_free(e);
    return false;
  }
  std::vector<std::string> hosts;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) {
    const std::string_view n(name);
    if (n.starts_with("org.kde.StatusNotifierHost-") || n.starts_with("org.freedesktop.StatusNotifierHost-"))
      hosts.emplace_back(n);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  if (hosts.empty()) return false;
  std::vector<std::uint32_t> menuless;
  for (const auto& host : hosts) {
    const auto pid = owner_pid(bus, host);
    if (!pid) return false;
    const std::string exe = executable_name(*pid);
    if (std::find(std::begin(kHostsWithoutMenus), std::end(kHostsWithoutMenus), exe) == std::end(kHostsWithoutMenus))
      return false;
    menuless.push_back(*pid);
  }
  for (const auto& reader : readers.snapshot()) {
    const auto pid = owner_pid(bus, reader);
    if (!pid) {
      readers.forget(reader);  // gone from the bus
      continue;
    }
    if (std::find(menuless.begin(), menuless.end(), *pid) != menuless.end()) return false;
  }
  return true;
}

// The status-notifier calls AppIndicator's item does not answer, answered on the session
// connection before it sees them: Activate (a host's primary click) becomes a left click on the
// icon, posted to the loop. It also notes a host reading an item's menu, the proof that the host
// draws it. One filter for the process; it runs on GDBus's worker thread.
class ActivateFilter {
 public:
  struct Item {
    std::string tray_id;
    PostFn post;
    std::shared_ptr<MenuReaders> menu_readers;
  };

  static ActivateFilter& on(GDBusConnection* bus) {
    static ActivateFilter* filter = new ActivateFilter(bus);  // lives as long as the connection
    return *filter;
  }

  void add(const std::string& path, Item item) {
    std::lock_guard lock(mutex_);
    items_[path] = std::move(item);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    items_.erase(path);
  }

 private:
  explicit ActivateFilter(GDBusConnection* bus) { g_dbus_connection_add_filter(bus, &ActivateFilter::filter, this, nullptr); }

  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (!iface || !member || !path) return message;
    auto* self = static_cast<ActivateFilter*>(data);
    if (std::strcmp(iface, kMenuInterface) == 0) {
      // GetLayout, AboutToShow, Event: the caller draws the menu (a host, if it is one's).
      std::string_view p(path);
      const char* sender = g_dbus_message_get_sender(message);
      if (!p.ends_with("/Menu") || !sender) return message;
      std::lock_guard lock(self->mutex_);
      if (auto i = self->items_.find(std::string(p.substr(0, p.size() - 5))); i != self->items_.end())
        i->second.menu_readers->add(sender);
      return message;
    }
    if (std::strcmp(iface, kItemInterface) != 0 || std::strcmp(member, "Activate") != 0) return message;
    std::optional<Item> item;
    {
      std::lock_guard lock(self->mutex_);
      if (auto i = self->items_.find(path); i != self->items_.end()) item = i->second;
    }
    if (!item) return message;
    GVariant* body = g_dbus_message_get_body(message);
    GDBusMessage* reply = nullptr;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)"))) {
      reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.InvalidArgs",
                                              "Activate takes the position (ii)");
    } else {
      gint32 x = 0, y = 0;
      g_variant_get(body, "(ii)", &x, &y);
      for (auto state : {TrayIconEvent::ButtonState::Down, TrayIconEvent::ButtonState::Up}) {
        TrayIconEvent e;
        e.kind = TrayIconEvent::Kind::Click;
        e.button = TrayIconEvent::Button::Left;
        e.state = state;
        e.position = {x, y};
        item->post([tray = item->tray_id, e](BackendHost& h) { h.tray_event(tray, e); });
      }
      reply = g_dbus_message_new_method_reply(message);
    }
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
      g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }

  std::mutex mutex_;
  std::map<std::string, Item> items_;
};

// A tray that shows nothing: no status-notifier host and no X11 display for an XEmbed icon.
class AbsentTray final : public TrayBackend, public TrayPresence {
 public:
  BackendResult<void> set_menu(const std::optional<Menu>&) override { return {}; }
  BackendResult<void> set_icon(const std::optional<Image>&) override { return {}; }
  BackendResult<void> set_tooltip(const std::optional<std::string>&) override { return {}; }
  BackendResult<void> set_title(const std::optional<std::string>&) override { return {}; }
  BackendResult<void> set_visible(bool) override { return {}; }
  BackendResult<void> set_show_menu_on_left_click(bool) override { return {}; }
  std::expected<bool, std::string> is_shown() override { return false; }
};

class IndicatorTray final : public TrayBackend, public TrayPresence {
 public:
  IndicatorTray(std::string tray_id, std::filesystem::path dir, PostFn post)
      : tray_id_(std::move(tray_id)), dir_(std::move(dir)), post_(std::move(post)) {}

  BackendResult<void> start(const TrayConfig& config, const std::string& identifier) {
    const std::string indicator_id = fmt::format("{}-{}", identifier, tray_id_);
    indicator_ = app_indicator_new_with_path(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             dir_.c_str());
    if (!indicator_) return std::unexpected(std::string("the tray indicator cannot be created"));
    if (GDBusConnection* bus = session_bus()) {
      path_ = indicator_path(indicator_id);
      ActivateFilter::on(bus).add(path_, {tray_id_, post_, menu_readers_});
    }
    if (config.icon)
      if (auto r = set_icon(config.icon); !r) return r;
    tooltip_ = config.tooltip;
    title_ = config.title;
    apply_title();
    if (auto r = set_menu(config.menu); !r) return r;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  ~IndicatorTray() override {
    if (!path_.empty())
      if (GDBusConnection* bus = session_bus()) ActivateFilter::on(bus).remove(path_);
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    drop_gtk_menu(menu_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  BackendResult<void> set_menu(const std::optional<Menu>& menu) override {
    GtkWidget* m = gtk_menu_of(menu, G_CALLBACK(&IndicatorTray::on_item), this);
    app_indicator_set_menu(indicator_, GTK_MENU(m));
    drop_gtk_menu(menu_);
    menu_ = m;
    return {};
  }

  BackendResult<void> set_icon(const std::optional<Image>& icon) override {
    if (!icon) {
      app_indicator_set_icon_full(indicator_, "", "");
      return {};
    }
    std::string error;
    GdkPixbuf* p = pixbuf_of(*icon, error);
    if (!p) return std::unexpected(error);
    // A new name for every icon: hosts keep icons by name.
    const std::string name = fmt::format("tray-{}-{}", tray_id_, ++icon_serial_);
    const auto file = dir_ / (name + ".png");
    GError* e = nullptr;
    const bool saved = gdk_pixbuf_save(p, file.c_str(), "png", &e, nullptr);
    g_object_unref(p);
    if (!saved) {
      std::string message = fmt::format("the icon cannot be written to {}: {}", file.string(), e ? e->message : "");
      if (e) g_error_free(e);
      return std::unexpected(message);
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_ ? tooltip_->c_str() : "");
    if (!last_icon_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(last_icon_file_, ec);
    }
    last_icon_file_ = file;
    return {};
  }

  BackendResult<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    tooltip_ = tooltip;
    apply_title();
    return {};
  }
  BackendResult<void> set_title(const std::optional<std::string>& title) override {
    title_ = title;
    apply_title();
    return {};
  }
  BackendResult<void> set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    visible_ = visible;
    return {};
  }
  // The host decides what a left click does; nothing to change here.
  BackendResult<void> set_show_menu_on_left_click(bool) override { return {}; }
  // A status-notifier host answered when the icon was made; its menu is within reach unless
  // every host draws no menus (and none of them has read it).
  std::expected<bool, std::string> is_shown() override {
    if (!visible_) return false;
    GDBusConnection* bus = session_bus();
    if (bus && menu_out_of_reach(bus, *menu_readers_)) {
      detail::log().info("[tray] the status-notifier host draws no menus: the icon {} shows the window, its menu is out of reach",
                         tray_id_);
      return false;
    }
    return true;
  }

 private:
  // Status-notifier items have a title (shown as the tooltip by most hosts) and a label.
  void apply_title() {
    const std::string t = title_.value_or(tooltip_.value_or(""));
    app_indicator_set_title(indicator_, t.c_str());
    if (title_) app_indicator_set_label(indicator_, title_->c_str(), title_->c_str());
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    post_menu_event(self->post_, self->tray_id_, item);
  }

  std::string tray_id_;
  std::filesystem::path dir_;
  PostFn post_;
  AppIndicator* indicator_ = nullptr;
  std::string path_;  // the item's object path, while the filter answers for it
  std::shared_ptr<MenuReaders> menu_readers_ = std::make_shared<MenuReaders>();
  GtkWidget* menu_ = nullptr;
  std::optional<std::string> tooltip_, title_;
  std::uint64_t icon_serial_ = 0;
  std::filesystem::path last_icon_file_;
  bool visible_ = true;
};

// GtkStatusIcon is deprecated in GTK 3 for the desktops that have moved on to status-notifier
// hosts; it is the only XEmbed tray icon GTK has, and those hosts are handled above.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayBackend, public TrayPresence {
 public:
  StatusIconTray(std::string tray_id, PostFn post) : tray_id_(std::move(tray_id)), post_(std::move(post)) {}

  BackendResult<void> start(const TrayConfig& config, const std::string& identifier) {
    icon_ = gtk_status_icon_new();
    if (!icon_) return std::unexpected(std::string("the tray icon cannot be created"));
    // The name is the icon window's class: trays sort and filter their icons by it.
    gtk_status_icon_set_name(icon_, fmt::format("{}-{}", identifier, tray_id_).c_str());
    show_menu_on_left_click_ = config.show_menu_on_left_click;
    if (auto r = set_icon(config.icon); !r) return r;
    if (auto r = set_tooltip(config.tooltip); !r) return r;
    if (auto r = set_title(config.title); !r) return r;
    if (auto r = set_menu(config.menu); !r) return r;
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIconTray::on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIconTray::on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusIconTray::on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

  ~StatusIconTray() override {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    drop_gtk_menu(menu_);
  }

  BackendResult<void> set_menu(const std::optional<Menu>& menu) override {
    GtkWidget* m = gtk_menu_of(menu, G_CALLBACK(&StatusIconTray::on_item), this);
    drop_gtk_menu(menu_);
    menu_ = m;
    has_items_ = menu && !menu->entries().empty();
    return {};
  }

  BackendResult<void> set_icon(const std::optional<Image>& icon) override {
    if (!icon) {
      gtk_status_icon_set_from_pixbuf(icon_, nullptr);
      return {};
    }
    std::string error;
    GdkPixbuf* p = pixbuf_of(*icon, error);
    if (!p) return std::unexpected(error);
    gtk_status_icon_set_from_pixbuf(icon_, p);
    g_object_unref(p);
    return {};
  }

  BackendResult<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    if (tooltip) gtk_status_icon_set_tooltip_text(icon_, tooltip->c_str());
    else gtk_status_icon_set_has_tooltip(icon_, FALSE);
    return {};
  }
  BackendResult<void> set_title(const std::optional<std::string>& title) override {
    gtk_status_icon_set_title(icon_, title ? title->c_str() : "");
    return {};
  }
  BackendResult<void> set_visible(bool visible) override {
    gtk_status_icon_set_visible(icon_, visible);
    return {};
  }
  BackendResult<void> set_show_menu_on_left_click(bool show) override {
    show_menu_on_left_click_ = show;
    return {};
  }
  // Taken in by a tray, or a tray is there that takes it in a moment.
  std::expected<bool, std::string> is_shown() override {
    return gtk_status_icon_get_visible(icon_) && (gtk_status_icon_is_embedded(icon_) || xembed_tray_present());
  }

 private:
  static TrayIconEvent::Button button_of(guint button) {
    if (button == 2) return TrayIconEvent::Button::Middle;
    if (button == 3) return TrayIconEvent::Button::Right;
    return TrayIconEvent::Button::Left;
  }

  static TrayIconEvent event_of(const GdkEventButton& event, TrayIconEvent::Kind kind, TrayIconEvent::ButtonState state) {
    TrayIconEvent e;
    e.kind = kind;
    e.button = button_of(event.button);
    e.state = state;
    e.position = {static_cast<std::int32_t>(event.x_root), static_cast<std::int32_t>(event.y_root)};
    return e;
  }

  void send(TrayIconEvent event) {
    post_([tray = tray_id_, event](BackendHost& h) { h.tray_event(tray, event); });
  }

  void popup(GdkEventButton* event) {
    if (!has_items_) return;
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), reinterpret_cast<GdkEvent*>(event));
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    if (event->button < 1 || event->button > 3) return FALSE;
    if (event->type == GDK_3BUTTON_PRESS) return TRUE;
    const TrayIconEvent e = event_of(
        *event, event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click,
        TrayIconEvent::ButtonState::Down);
    self->send(e);
    if (e.kind == TrayIconEvent::Kind::Click &&
        (e.button == TrayIconEvent::Button::Right ||
         (e.button == TrayIconEvent::Button::Left && self->show_menu_on_left_click_)))
      self->popup(event);
    return TRUE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    if (event->button < 1 || event->button > 3) return FALSE;
    self->send(event_of(*event, TrayIconEvent::Kind::Click, TrayIconEvent::ButtonState::Up));
    return TRUE;
  }

  // The menu key on the focused icon.
  static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    if (self->has_items_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    post_menu_event(self->post_, self->tray_id_, item);
  }

  std::string tray_id_;
  PostFn post_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool has_items_ = false;
  bool show_menu_on_left_click_ = true;
};

G_GNUC_END_IGNORE_DEPRECATIONS

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// A tray made while no status-notifier host answered: it shows its icon where it can meanwhile
// (an XEmbed icon, or nothing) and keeps the model, and it watches the session bus for the
// watcher's name to get an owner and for a host to register with the watcher (a panel or
// swaybar that starts after the program). Once a host answers, the icon moves to it, as an
// AppIndicator item made from the model; from then on the item follows the watcher by itself
// (AppIndicator registers again with each new owner of its name).
class AwaitingHostTray final : public TrayBackend, public TrayPresence {
 public:
  AwaitingHostTray(const TrayConfig& config, std::string identifier, PostFn post, std::unique_ptr<TrayBackend> meanwhile)
      : config_(config), identifier_(std::move(identifier)), post_(std::move(post)), shown_(std::move(meanwhile)) {
    config_.on_menu_event = nullptr;  // the application's handlers are the framework's, not the back end's
    config_.on_tray_icon_event = nullptr;
  }

  void watch(GDBusConnection* bus) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    owner_changed_ = subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                               "/org/freedesktop/DBus", kWatcherName);
    // From whichever connection owns the watcher's name now; what it says is asked of the
    // watcher again before anything is done.
    host_registered_ = subscribe(nullptr, kWatcherName, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr);
  }

  ~AwaitingHostTray() override { stop_watching(); }

  BackendResult<void> set_menu(const std::optional<Menu>& menu) override {
    config_.menu = menu;
    return shown_->set_menu(menu);
  }
  BackendResult<void> set_icon(const std::optional<Image>& icon) override {
    config_.icon = icon;
    return shown_->set_icon(icon);
  }
  BackendResult<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    config_.tooltip = tooltip;
    return shown_->set_tooltip(tooltip);
  }
  BackendResult<void> set_title(const std::optional<std::string>& title) override {
    config_.title = title;
    return shown_->set_title(title);
  }
  BackendResult<void> set_visible(bool visible) override {
    visible_ = visible;
    return shown_->set_visible(visible);
  }
  BackendResult<void> set_show_menu_on_left_click(bool show) override {
    config_.show_menu_on_left_click = show;
    return shown_->set_show_menu_on_left_click(show);
  }
  std::expected<bool, std::string> is_shown() override {
    auto* presence = dynamic_cast<TrayPresence*>(shown_.get());
    return presence ? presence->is_shown() : std::expected<bool, std::string>(true);
  }

 private:
  // A subscription's way back to the tray: signals already queued may still arrive after it is
  // unsubscribed, and then find no tray.
  struct Link {
    AwaitingHostTray* tray;
  };
  guint subscribe(const char* sender, const char* iface, const char* member, const char* path, const char* arg0) {
    auto* link = new Link{this};
    links_.push_back(link);
    return g_dbus_connection_signal_subscribe(bus_, sender, iface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                              &AwaitingHostTray::on_signal, link,
                                              [](gpointer data) { delete static_cast<Link*>(data); });
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    if (auto* tray = static_cast<Link*>(data)->tray) tray->move_to_host();
  }

  void move_to_host() {
    if (!bus_ || status_notifier_host() != TrayHost::Host) return;
    auto dir = icon_dir(identifier_);
    if (!dir) {
      detail::log().warn("[tray] a status-notifier host answers now, but the icon {} cannot move to it: {}", config_.id,
                         dir.error());
      return;
    }
    auto item = std::make_unique<IndicatorTray>(config_.id, *dir, post_);
    auto started = item->start(config_, identifier_);
    if (started && !visible_) started = item->set_visible(false);
    if (!started) {
      detail::log().warn("[tray] a status-notifier host answers now, but the icon {} cannot move to it: {}", config_.id,
                         started.error());
      return;
    }
    stop_watching();
    shown_ = std::move(item);
    detail::log().info("[tray] a status-notifier host answers now: the icon {} goes to it", config_.id);
  }

  void stop_watching() {
    if (!bus_) return;
    for (Link* link : links_) link->tray = nullptr;
    links_.clear();
    if (owner_changed_) g_dbus_connection_signal_unsubscribe(bus_, owner_changed_);
    if (host_registered_) g_dbus_connection_signal_unsubscribe(bus_, host_registered_);
    owner_changed_ = host_registered_ = 0;
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  TrayConfig config_;  // the model, for the item made when a host answers
  std::string identifier_;
  PostFn post_;
  std::unique_ptr<TrayBackend> shown_;
  bool visible_ = true;
  GDBusConnection* bus_ = nullptr;
  guint owner_changed_ = 0, host_registered_ = 0;
  std::vector<Link*> links_;  // owned by their subscriptions
};

}  // namespace

GDBusConnection* session_bus() {
  static GDBusConnection* bus = [] () -> GDBusConnection* {
    if (!bus_address_known()) return nullptr;
    GError* e = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!c) {
      detail::log().debug("[framework] no session bus: {}", e ? e->message : "unknown error");
      if (e) g_error_free(e);
      return nullptr;
    }
    // The bus going away ends the tray and notifications, not the program.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }();
  return bus;
}

TrayHost status_notifier_host() {
  GDBusConnection* bus = session_bus();
  if (!bus) return TrayHost::NoBus;
  GError* e = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
  if (!owner) {
    if (e) g_error_free(e);
    return TrayHost::NoHost;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  if (!has_owner) return TrayHost::NoHost;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
  if (!reply) {
    if (e) g_error_free(e);
    return TrayHost::NoHost;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered ? TrayHost::Host : TrayHost::NoHost;
}

BackendResult<std::unique_ptr<TrayBackend>> make_tray(const TrayConfig& config, const std::string& identifier,
                                                      PostFn post) {
  const TrayHost host = status_notifier_host();
  if (host != TrayHost::Host) {
    const char* why = host == TrayHost::NoBus ? "no session bus" : "no status-notifier host answers";
    std::unique_ptr<TrayBackend> meanwhile;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      if (host == TrayHost::NoBus)
        detail::log().warn("[tray] {}; running on without the tray {}", why, config.id);
      else
        detail::log().warn("[tray] {}; the icon {} shows once one starts", why, config.id);
      meanwhile = std::make_unique<AbsentTray>();
    } else {
      auto tray = std::make_unique<StatusIconTray>(config.id, post);
      if (auto r = tray->start(config, identifier); !r) return std::unexpected(r.error());
      if (xembed_tray_present())
        detail::log().info("[tray] {}; the icon {} goes to the desktop's XEmbed tray", why, config.id);
      else
        detail::log().warn("[tray] {} and no XEmbed tray runs; the icon {} shows once a tray starts", why, config.id);
      meanwhile = std::move(tray);
    }
    GDBusConnection* bus = session_bus();
    if (!bus) return meanwhile;
    auto awaiting = std::make_unique<AwaitingHostTray>(config, identifier, std::move(post), std::move(meanwhile));
    awaiting->watch(bus);
    return std::unique_ptr<TrayBackend>(std::move(awaiting));
  }
  auto dir = icon_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  auto tray = std::make_unique<IndicatorTray>(config.id, *dir, std::move(post));
  if (auto r = tray->start(config, identifier); !r) return std::unexpected(r.error());
  return std::unique_ptr<TrayBackend>(std::move(tray));
}

}  // namespace pelzan::framework::gtk_detail
