// The tray as a status-notifier host sees it: the test owns org.kde.StatusNotifierWatcher on
// the desktop's private session bus, takes the item's registration, reads its title, icon and
// menu (com.canonical.dbusmenu) and clicks its items the way a panel does. Without such a host,
// the tray as an XEmbed system tray (tint2, showing only its tray) sees it: the icon embedded in
// the tray's window, clicked with the pointer and its menu opened, and none shown without a tray.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/tray_presence.hpp"
#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/testing/x_tray.hpp"
#include "support/env.hpp"

#include <gio/gio.h>
#include <X11/keysym.h>

namespace pelzan::framework::testing {
namespace {

using platform::testing::eventually;

constexpr const char* kWatcherXml = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)";

// A status-notifier watcher with a host, on a connection and thread of its own.
class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return started_; });
  }
  ~FakeWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  const std::string& error() const { return error_; }
  bool ok() const { return conn_ != nullptr && error_.empty(); }
  GDBusConnection* conn() const { return conn_; }

  // The n-th item that registered (the first by default): its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(std::size_t n = 0) {
    std::lock_guard g(m_);
    if (items_.size() <= n) return std::nullopt;
    return items_[n];
  }

 private:
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* e = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    if (!address) {
      error_ = "no session bus";
    } else if (!(conn_ = g_dbus_connection_new_for_address_sync(
                     address,
                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                     nullptr, nullptr, &e))) {
      error_ = e ? e->message : "cannot connect";
    } else {
      static const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        &e);
      GVariant* r = e ? nullptr
                      : g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      if (!r) error_ = e ? e->message : "cannot own the watcher's name";
      if (r) g_variant_unref(r);
    }
    if (e) g_error_free(e);
    {
      std::lock_guard g(m_);
      started_ = true;
    }
    cv_.notify_all();
    if (error_.empty()) g_main_loop_run(loop_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::string service = sender, path = "/StatusNotifierItem";
      if (arg && arg[0] == '/') path = arg;
      else if (arg) service = arg;
      std::lock_guard g(self->m_);
      self->items_.emplace_back(service, path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const std::string_view p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard g(self->m_);
    for (auto& [service, path] : self->items_) g_variant_builder_add(&b, "s", (service + path).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::string error_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::vector<std::pair<std::string, std::string>> items_;
};

GVariant* call(GDBusConnection* c, const std::string& service, const std::string& path, const char* iface,
               const char* method, GVariant* args, std::string* error = nullptr) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, service.c_str(), path.c_str(), iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r && error) *error = e ? e->message : "call failed";
  if (e) g_error_free(e);
  return r;
}

std::optional<std::string> item_string(GDBusConnection* c, const std::string& service, const std::string& path,
                                       const char* property) {
  GVariant* r = call(c, service, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
    out = g_variant_get_string(v, nullptr);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

struct MenuRow {
  int id = 0;
  std::string label;  // "-" for a separator
};

std::vector<MenuRow> menu_rows(GDBusConnection* c, const std::string& service, const std::string& path) {
  std::vector<MenuRow> rows;
  GVariant* r = call(c, service, path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return rows;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    g_variant_get_child(child, 0, "i", &row.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") row.label = "-";
    else if (g_variant_lookup(props, "label", "&s", &label)) row.label = label;
    if (visible) rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return rows;
}

// Whether `dir` itself is a folder of this user with mode 0700.
bool private_folder_of_mine(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

TEST(GtkTray, AStatusNotifierHostShowsTheIconAndMenuAndGetsItsClicks) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  FakeWatcher host;  // before the application, so that it outlives it
  ASSERT_TRUE(host.ok()) << host.error();

  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();

  std::mutex m;
  std::vector<std::string> menu_events;
  TrayConfig config;
  config.id = "main";
  config.tooltip = "Pelzan";
  config.icon = Image::from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16).value();
  config.menu = Menu::build({MenuItem{"show", "Show"}, MenuItem{"hide", "Hide", false}, MenuSeparator{},
                             MenuItem{"quit", "Quit"}})
                    .value();
  config.on_menu_event = [&](const App&, const MenuEvent& e) {
    std::lock_guard g(m);
    menu_events.push_back(e.id);
  };
  std::vector<TrayIconEvent> clicks;
  config.on_tray_icon_event = [&](const TrayIcon&, const TrayIconEvent& e) {
    std::lock_guard g(m);
    clicks.push_back(e);
  };
  auto tray = (*env)->app().create_tray(config);
  ASSERT_TRUE(tray) << tray.error();

  ASSERT_TRUE(eventually([&] { return host.item().has_value(); })) << "the tray never registered with the watcher";
  const auto [service, path] = *host.item();
  GDBusConnection* c = host.conn();

  // A host's primary click (swaybar's left click) is the icon's left click, at the host's place.
  GVariant* activated = call(c, service, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 40, 7), &error);
  ASSERT_TRUE(activated) << error;
  g_variant_unref(activated);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return clicks.size() == 2;
  }));
  {
    std::lock_guard g(m);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(clicks[i].kind, TrayIconEvent::Kind::Click);
      EXPECT_EQ(clicks[i].button, TrayIconEvent::Button::Left);
      EXPECT_EQ(clicks[i].position.x, 40);
      EXPECT_EQ(clicks[i].position.y, 7);
    }
    EXPECT_EQ(clicks[0].state, TrayIconEvent::ButtonState::Down);
    EXPECT_EQ(clicks[1].state, TrayIconEvent::ButtonState::Up);
  }
  EXPECT_FALSE(call(c, service, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(s)", "x"), &error));
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), true);

  EXPECT_EQ(item_string(c, service, path, "Title"), "Pelzan");
  auto icon = item_string(c, service, path, "IconName");
  auto theme = item_string(c, service, path, "IconThemePath");
  ASSERT_TRUE(icon && theme);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*theme) / (*icon + ".png"))) << *theme << " " << *icon;
  EXPECT_EQ(std::filesystem::path(*theme).parent_path(), scratch_dir());  // the runtime folder
  EXPECT_TRUE(private_folder_of_mine(*theme)) << *theme;

  auto menu_path = item_string(c, service, path, "Menu");
  ASSERT_TRUE(menu_path);
  std::vector<MenuRow> rows;
  ASSERT_TRUE(eventually([&] {
    rows = menu_rows(c, service, *menu_path);
    return rows.size() == 4;
  })) << rows.size();
  EXPECT_EQ(rows[0].label, "Show");
  EXPECT_EQ(rows[1].label, "Hide");
  EXPECT_EQ(rows[2].label, "-");
  EXPECT_EQ(rows[3].label, "Quit");

  GVariant* r = call(c, service, *menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", rows[3].id, "clicked", g_variant_new_int32(0), 0u), &error);
  ASSERT_TRUE(r) << error;
  g_variant_unref(r);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return !menu_events.empty();
  }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(menu_events, std::vector<std::string>{"quit"});
  }

  // A new menu replaces the old one on the bus.
  ASSERT_TRUE(tray->set_menu(Menu::build({MenuItem{"quit", "退出 Pelzan"}}).value()));
  EXPECT_TRUE(eventually([&] {
    rows = menu_rows(c, service, *menu_path);
    return rows.size() == 1 && rows[0].label == "退出 Pelzan";
  }));
}

// A status-notifier host that draws no menus (swaybar: a process of that name owns the host's
// name) leaves the menu's items out of reach: the icon counts as not shown, so that the
// application keeps its own way out. A menu read by another process (here the watcher's, the
// test's own) changes nothing; a read by the host itself shows that it draws the menu.
TEST(GtkTray, AHostThatDrawsNoMenusLeavesTheIconCountedAsNotShown) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // The host: the Python interpreter under swaybar's name, owning a host name on the bus; it
  // reads the menu named in `read` when that file appears.
  const auto bar = scratch_dir() / "swaybar";
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/python3", bar, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto ready = scratch_dir() / "swaybar.ready", read = scratch_dir() / "swaybar.read", done = scratch_dir() / "swaybar.done";
  for (const auto& f : {ready, read, done}) std::filesystem::remove(f, ec);
  const std::string script = fmt::format(
      "import os\n"
      "from gi.repository import Gio, GLib\n"
      "bus = Gio.bus_get_sync(Gio.BusType.SESSION)\n"
      "bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',\n"
      "              GLib.Variant('(su)', ('org.kde.StatusNotifierHost-%d' % os.getpid(), 4)), None, 0, 5000, None)\n"
      "open('{0}', 'w').close()\n"
      "def poll():\n"
      "    if not os.path.exists('{1}'): return True\n"
      "    service, path = open('{1}').read().split()\n"
      "    bus.call_sync(service, path, 'com.canonical.dbusmenu', 'GetLayout', GLib.Variant('(iias)', (0, -1, [])),\n"
      "                  None, 0, 5000, None)\n"
      "    open('{2}', 'w').close()\n"
      "    return False\n"
      "GLib.timeout_add(50, poll)\n"
      "GLib.MainLoop().run()\n",
      ready.string(), read.string(), done.string());
  auto host = platform::testing::Child::spawn({bar.string(), "-c", script}, {});
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); })) << "the host never owned its name";

  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  TrayConfig config;
  config.id = "main";
  config.icon = Image::from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16).value();
  config.menu = Menu::build({MenuItem{"quit", "Quit"}}).value();
  auto tray = (*env)->app().create_tray(config);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "the tray never registered with the watcher";
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), false);

  const auto [service, path] = *watcher.item();
  auto menu_path = item_string(watcher.conn(), service, path, "Menu");
  ASSERT_TRUE(menu_path);
  ASSERT_FALSE(menu_rows(watcher.conn(), service, *menu_path).empty());
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), false) << "a menu read by a process that is no host's counted";

  std::ofstream(read) << service << " " << *menu_path;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); })) << "the host never read the menu";
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), true);
}

// A status-notifier host that starts after the tray (a bar started later, a panel that comes up
// after the session's programs) gets the icon, with the model as the program last set it.
TEST(GtkTray, AStatusNotifierHostThatStartsAfterTheTrayGetsTheIcon) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  std::optional<FakeWatcher> host;  // outlives the application
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  TrayConfig config;
  config.id = "main";
  config.tooltip = "Pelzan";
  config.icon = Image::from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16).value();
  config.menu = Menu::build({MenuItem{"show", "Show"}}).value();
  auto tray = (*env)->app().create_tray(config);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), false);
  ASSERT_TRUE(tray->set_menu(Menu::build({MenuItem{"show", "Show"}, MenuItem{"quit", "Quit"}}).value()));

  host.emplace();
  ASSERT_TRUE(host->ok()) << host->error();
  ASSERT_TRUE(eventually([&] { return host->item().has_value(); }, std::chrono::seconds(10)))
      << "the tray never registered with the watcher that came after it";
  const auto [service, path] = *host->item();
  EXPECT_EQ(item_string(host->conn(), service, path, "Title"), "Pelzan");
  auto menu_path = item_string(host->conn(), service, path, "Menu");
  ASSERT_TRUE(menu_path);
  std::vector<MenuRow> rows;
  EXPECT_TRUE(eventually([&] {
    rows = menu_rows(host->conn(), service, *menu_path);
    return rows.size() == 2 && rows[1].label == "Quit";
  })) << rows.size();
  EXPECT_EQ(tray_icon_shown((*env)->app(), "main"), true);
  // Later changes reach the item.
  ASSERT_TRUE(tray->set_menu(Menu::build({MenuItem{"quit", "退出 Pelzan"}}).value()));
  EXPECT_TRUE(eventually([&] {
    rows = menu_rows(host->conn(), service, *menu_path);
    return rows.size() == 1 && rows[0].label == "退出 Pelzan";
  }));
  env->reset();
}

// Without a usable runtime folder the icons go to a new folder of this user's alone in the
// temporary folder, whatever another account made there first under a name it could guess
// (identifier, process id and a counter, as an earlier build named it).
TEST(GtkTray, WithoutAUsableRuntimeFolderTheIconsGoToAPrivateFolderNobodyCouldTakeFirst) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  FakeWatcher host;
  ASSERT_TRUE(host.ok()) << host.error();
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();

  // A shared temporary folder as /tmp is: everybody may write, the sticky bit set.
  const auto shared = scratch_dir() / "shared-tmp";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::vector<std::filesystem::path> taken;
  for (int serial = 1; serial <= 16; ++serial) {
    taken.push_back(shared / fmt::format("com.pelzan.gtktest-tray-{}-{}", ::getpid(), serial));
    std::filesystem::create_directories(taken.back());
    ASSERT_EQ(::chown(taken.back().c_str(), 65534, 65534), 0);
  }
  const auto runtime = scratch_dir() / "foreign-run";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);

  for (const bool runtime_set : {false, true}) {
    SCOPED_TRACE(runtime_set ? "a runtime folder of another account" : "no runtime folder");
    pelzan::testsupport::EnvVar runtime_var(
        "XDG_RUNTIME_DIR", runtime_set ? std::optional<std::string>(runtime.string()) : std::nullopt);
    pelzan::testsupport::EnvVar tmpdir("TMPDIR", shared.string());
    const std::string id = runtime_set ? "second" : "first";
    TrayConfig config;
    config.id = id;
    config.tooltip = "Pelzan";
    config.icon = Image::from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0x40), 16, 16).value();
    auto tray = (*env)->app().create_tray(config);
    ASSERT_TRUE(tray) << tray.error();

    std::optional<std::pair<std::string, std::string>> item;
    ASSERT_TRUE(eventually([&] {
      item = host.item(runtime_set ? 1 : 0);
      return item.has_value();
    })) << "the tray never registered with the watcher";
    auto icon = item_string(host.conn(), item->first, item->second, "IconName");
    auto theme = item_string(host.conn(), item->first, item->second, "IconThemePath");
    ASSERT_TRUE(icon && theme);
    const std::filesystem::path folder(*theme);
    EXPECT_EQ(folder.parent_path(), shared);
    EXPECT_EQ(std::find(taken.begin(), taken.end(), folder), taken.end()) << *theme;
    EXPECT_TRUE(private_folder_of_mine(folder)) << *theme;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (*icon + ".png"))) << *theme << " " << *icon;
  }
  for (const auto& dir : taken) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << dir;
  }
}

struct Seen {
  std::mutex m;
  std::vector<TrayIconEvent> clicks;
  std::vector<std::string> items;
  bool has_click(TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
    std::lock_guard g(m);
    for (const auto& e : clicks)
      if (e.kind == TrayIconEvent::Kind::Click && e.button == button && e.state == state) return true;
    return false;
  }
  std::vector<std::string> menu_items() {
    std::lock_guard g(m);
    return items;
  }
};

TEST(GtkTray, WithoutAStatusNotifierHostAnXEmbedTrayTakesTheIconAlsoWhenItStartsLater) {
  using namespace platform::testing;
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  const std::string& display = desktop()->display();
  ASSERT_FALSE(xembed_tray_present(display)) << "another XEmbed tray runs on the test desktop";

  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto seen = std::make_shared<Seen>();
  TrayConfig config;
  config.id = "main";
  config.tooltip = "Pelzan";
  config.icon = Image::from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0xc0), 16, 16).value();
  config.menu = Menu::build({MenuItem{"show", "Show"}, MenuSeparator{}, MenuItem{"quit", "Quit"}}).value();
  config.show_menu_on_left_click = false;
  config.on_menu_event = [seen](const App&, const MenuEvent& e) {
    std::lock_guard g(seen->m);
    seen->items.push_back(e.id);
  };
  config.on_tray_icon_event = [seen](const TrayIcon&, const TrayIconEvent& e) {
    std::lock_guard g(seen->m);
    seen->clicks.push_back(e);
  };
  auto tray = (*env)->app().create_tray(config);
  ASSERT_TRUE(tray) << tray.error();

  // No tray on the desktop: the icon is not shown, and the program can tell.
  const auto shown = [&] { return tray_icon_shown((*env)->app(), "main"); };
  EXPECT_EQ(shown(), false);
  EXPECT_TRUE(embedded_icons(display).empty());

  // A tray that starts after the program takes the icon in.
  auto xembed = XEmbedTray::start(*desktop());
  ASSERT_TRUE(xembed) << xembed.error();
  std::vector<std::uint64_t> icons;
  ASSERT_TRUE(eventually([&] {
    icons = embedded_icons(display);
    return icons.size() == 1 && window_centre(display, icons[0]).has_value();
  }, std::chrono::seconds(15))) << icons.size() << " embedded icons";
  EXPECT_TRUE(eventually([&] { return shown().value_or(false); }));

  // A left click reaches the icon handler as a press and a release, and opens no menu.
  const auto at = *window_centre(display, icons[0]);
  ASSERT_TRUE(click_at(display, at, 1));
  EXPECT_TRUE(eventually([&] { return seen->has_click(TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up); }));
  EXPECT_TRUE(seen->has_click(TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Down));

  // A right press opens the menu (which takes the release); its first item, chosen with the
  // keyboard, reaches the menu handler.
  ASSERT_TRUE(click_at(display, at, 3));
  EXPECT_TRUE(eventually([&] { return seen->has_click(TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Down); }));
  ASSERT_TRUE(eventually([&] {
    tap_key(display, XK_Down);
    tap_key(display, XK_Return);
    return eventually([&] { return !seen->menu_items().empty(); }, std::chrono::milliseconds(500));
  })) << "the tray menu never answered";
  EXPECT_EQ(seen->menu_items(), std::vector<std::string>{"show"});

  // The tray going away leaves the icon unshown again.
  (*xembed)->stop();
  EXPECT_TRUE(eventually([&] { return shown() == false; })) << "the icon still counts as shown";
}

}  // namespace
}  // namespace pelzan::framework::testing
