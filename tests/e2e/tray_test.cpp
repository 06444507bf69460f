// The way back to the program and out of it, with the real program on the GTK back end started
// as its login entry starts it (--autostart). Without a status-notifier host: with an XEmbed tray
// (tint2) the icon shows in it, brings the hidden main window back, and its menu quits; with no
// tray at all the main window is shown and its close button quits. With a status-notifier host
// of the test's own on a private session bus: the host's primary click (Activate, swaybar's left
// click) brings the main window; where the host draws no menus (swaybar), the menu's quit item is
// out of reach, so the window is shown at the start and its close button quits, whatever other
// processes read of the menu. A host that starts after the program gets the icon.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/fake_portal.hpp"
#include "platform/testing/x_display.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/testing/x_tray.hpp"

// Last: Xlib's macros (None, Bool, Status) would meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::close_test_display;
using platform::testing::eventually;
using platform::testing::open_test_display;
using platform::testing::XSession;

constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";

// What a window manager's close button asks of a window (_NET_CLOSE_WINDOW).
bool ask_to_close(const std::string& display, unsigned long window) {
  Display* d = open_test_display(display);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // asked for by the user, through a pager or a panel
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  close_test_display(d);
  return true;
}

// The program started by its login entry on a desktop of its own, without a session bus (so no
// status-notifier host answers) unless `bus` names one.
class LoginStart {
 public:
  static std::expected<std::unique_ptr<LoginStart>, std::string> open(bool with_xembed_tray, const std::string& bus = {}) {
    std::unique_ptr<LoginStart> s(new LoginStart());
    auto box = Sandbox::create({});
    if (!box) return std::unexpected(box.error());
    s->box_ = std::move(*box);
    auto desktop = XSession::start();
    if (!desktop) return std::unexpected(desktop.error());
    s->desktop_ = std::move(*desktop);
    if (with_xembed_tray) {
      auto tray = platform::testing::XEmbedTray::start(*s->desktop_);
      if (!tray) return std::unexpected(tray.error());
      s->tray_ = std::move(*tray);
    }
    auto env = s->box_->program_env(s->desktop_->display(), {});
    env.push_back("XDG_RUNTIME_DIR=" + s->box_->runtime_dir().string());
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    auto p = Process::start({program_path().string(), "--autostart"}, env, s->box_->home(), s->box_->program_output());
    if (!p) return std::unexpected(p.error());
    s->program_ = std::move(*p);
    s->log_.add(s->box_->program_output());
    s->log_.add(s->box_->program_log());
    return s;
  }
  ~LoginStart() {
    if (program_) program_->stop(Millis(5000));
    program_.reset();
    tray_.reset();
  }

  const std::string& display() const { return desktop_->display(); }
  Process& program() { return *program_; }
  LogWatch& log() { return log_; }
  std::vector<unsigned long> shown_windows() { return client_windows_of(display(), program_->pid()); }
  bool ended_with(int code, Millis within) {
    const bool ended = eventually([&] { return !program_->running(); }, within);
    return ended && program_->exit_code() == code;
  }
  std::string failure(std::string_view what) {
    log_.poll();
    std::string out(what);
    if (!program_->running()) out += " (the program has ended, exit code " + std::to_string(program_->exit_code().value_or(-1)) + ")";
    return out + "\n--- end of the program's output and log ---\n" + log_.tail(40);
  }

 private:
  LoginStart() = default;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<XSession> desktop_;
  std::unique_ptr<platform::testing::XEmbedTray> tray_;
  std::unique_ptr<Process> program_;
  LogWatch log_;
};

// A status-notifier watcher and host of the test's own (support/status_host.py) on a private
// session bus (its own, or the one at `address`), run by the interpreter under `name` ("python3",
// or "swaybar" for a host that draws no menus: the program tells hosts by their executable).
class StatusHost {
 public:
  static std::expected<std::unique_ptr<StatusHost>, std::string> start(const fs::path& dir, const std::string& name,
                                                                       std::string address = {}) {
    std::unique_ptr<StatusHost> h(new StatusHost());
    if (address.empty()) {
      auto bus = platform::testing::PrivateBus::start(dir);
      if (!bus) return std::unexpected("session bus: " + bus.error());
      h->bus_ = std::move(*bus);
      address = h->bus_->address();
    }
    h->address_ = address;
    const fs::path interpreter = dir / name;
    std::error_code ec;
    fs::copy_file("/usr/bin/python3", interpreter, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("cannot copy the interpreter: " + ec.message());
    auto child = platform::testing::Child::spawn(
        {interpreter.string(), std::string(PELZAN_SOURCE_DIR) + "/tests/e2e/support/status_host.py", address}, {},
        (dir / "status-host.log").string());
    if (!child) return std::unexpected(child.error());
    (*child)->quits_on_eof(true);
    h->child_ = std::move(*child);
    if (h->read_line(20s) != "ready") return std::unexpected(std::string("the status-notifier host did not start"));
    GError* e = nullptr;
    h->conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!h->conn_) {
      std::string why = e ? e->message : "unknown error";
      g_clear_error(&e);
      return std::unexpected("the test's connection: " + why);
    }
    return h;
  }
  ~StatusHost() {
    child_.reset();
    if (conn_) g_object_unref(conn_);
  }
  const std::string& address() const { return address_; }
  // The first item that registered: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(Millis within) {
    const std::string line = read_line(within);
    const auto a = line.find(' '), b = line.rfind(' ');
    if (!line.starts_with("item ") || a == b) return std::nullopt;
    return std::pair{line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  // The host's primary click on the item.
  std::string activate(const std::pair<std::string, std::string>& item) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem",
                                              "Activate", g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &e);
    std::string error = r ? "" : (e ? e->message : "the call failed");
    if (r) g_variant_unref(r);
    g_clear_error(&e);
    return error;
  }
  // A menu read as a host draws it (com.canonical.dbusmenu GetLayout), by the host itself or,
  // `by_host` false, by the test's own connection, a process that is no host's.
  bool read_menu(const std::pair<std::string, std::string>& item, bool by_host) {
    if (by_host) {
      const std::string command = "menu " + item.first + " " + item.second + "\n";
      if (::write(child_->stdin_fd(), command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
      return read_line(10s) == "menu read";
    }
    GError* e = nullptr;
    GVariant* menu = g_dbus_connection_call_sync(conn_, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    g_clear_error(&e);
    if (!menu) return false;
    GVariant* path = nullptr;
    g_variant_get(menu, "(v)", &path);
    GVariant* layout = g_dbus_connection_call_sync(conn_, item.first.c_str(), g_variant_get_string(path, nullptr),
                                                   "com.canonical.dbusmenu", "GetLayout",
                                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    g_clear_error(&e);
    g_variant_unref(path);
    g_variant_unref(menu);
    if (layout) g_variant_unref(layout);
    return layout != nullptr;
  }

 private:
  StatusHost() = default;
  std::string read_line(Millis within) {
    std::string line;
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    for (char c = 0; ::poll(&p, 1, static_cast<int>(within.count())) > 0 && ::read(p.fd, &c, 1) == 1 && c != '\n';) line += c;
    return line;
  }
  std::unique_ptr<platform::testing::PrivateBus> bus_;  // when it runs its own
  std::string address_;
  std::unique_ptr<platform::testing::Child> child_;
  GDBusConnection* conn_ = nullptr;
};

TEST(E2eTray, WithNoTrayALoginStartShowsTheMainWindowAndItsCloseButtonQuits) {
  auto start = LoginStart::open(/*with_xembed_tray=*/false);
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] {
    shown = s.shown_windows();
    return !shown.empty() || !s.program().running();
  }, 60s) && !shown.empty()) << s.failure("the main window never showed");
  EXPECT_TRUE(s.log().wait_for("no tray icon is shown", 5s)) << s.failure("no log of the missing tray");

  ASSERT_TRUE(ask_to_close(s.display(), shown.front()));
  EXPECT_TRUE(s.ended_with(0, 30s)) << s.failure("closing the main window did not end the program with 0");
  EXPECT_TRUE(s.log().wait_for("Quit requested by closing the main window", 1s)) << s.failure("no quit line");
}

TEST(E2eTray, AnXEmbedTrayShowsTheIconThatBringsTheMainWindowBackAndQuits) {
  auto start = LoginStart::open(/*with_xembed_tray=*/true);
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  const std::string& display = s.display();
  ASSERT_TRUE(s.log().wait_for(kPageReady, 60s)) << s.failure("the main page never got ready");
  EXPECT_TRUE(s.shown_windows().empty()) << "a login start showed a window beside a tray icon";

  std::vector<std::uint64_t> icons;
  ASSERT_TRUE(eventually([&] {
    icons = platform::testing::embedded_icons(display);
    return icons.size() == 1 && platform::testing::window_centre(display, icons[0]).has_value();
  }, 15s)) << s.failure("no icon in the tray");
  const auto at = *platform::testing::window_centre(display, icons[0]);

  // A left click brings the main window; its close button hides it again, to the tray.
  ASSERT_TRUE(platform::testing::click_at(display, at, 1));
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 15s)) << s.failure("the icon did not bring the window");
  ASSERT_TRUE(ask_to_close(display, shown.front()));
  EXPECT_TRUE(eventually([&] { return s.shown_windows().empty(); }, 15s)) << s.failure("the close button did not hide the window");
  EXPECT_TRUE(s.program().running());

  // The menu's last item quits.
  ASSERT_TRUE(platform::testing::click_at(display, at, 3));
  ASSERT_TRUE(eventually([&] {
    platform::testing::tap_key(display, XK_Up);
    platform::testing::tap_key(display, XK_Return);
    return eventually([&] { return !s.program().running(); }, 1s);
  }, 20s)) << s.failure("the tray menu's quit item did not end the program");
  EXPECT_EQ(s.program().exit_code(), 0) << s.failure("the quit item did not end the program with 0");
}

// The host's primary click brings the hidden main window; the host is not one known to draw no
// menus, so the close button hides the window again, to the tray.
TEST(E2eTray, AStatusNotifierHostsClickBringsTheMainWindowAndItsCloseButtonHidesIt) {
  auto box = Sandbox::create({});
  ASSERT_TRUE(box) << box.error();
  auto host = StatusHost::start((*box)->root(), "python3");
  ASSERT_TRUE(host) << host.error();
  auto start = LoginStart::open(/*with_xembed_tray=*/false, (*host)->address());
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  ASSERT_TRUE(s.log().wait_for(kPageReady, 60s)) << s.failure("the main page never got ready");
  auto item = (*host)->item(30s);
  ASSERT_TRUE(item) << s.failure("the tray never registered with the host");
  EXPECT_TRUE(s.shown_windows().empty()) << "a login start showed a window beside a tray icon";

  ASSERT_EQ((*host)->activate(*item), "");
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 15s)) << s.failure("Activate did not bring the window");
  ASSERT_TRUE(ask_to_close(s.display(), shown.front()));
  EXPECT_TRUE(eventually([&] { return s.shown_windows().empty(); }, 15s)) << s.failure("the close button did not hide the window");
  EXPECT_TRUE(s.program().running());
}

// A host that draws no menus (swaybar) leaves the menu's quit item out of reach: the login start
// shows the main window, the host's click still hides and brings it, and its close button quits.
TEST(E2eTray, WithAHostThatDrawsNoMenusTheCloseButtonQuits) {
  auto box = Sandbox::create({});
  ASSERT_TRUE(box) << box.error();
  auto host = StatusHost::start((*box)->root(), "swaybar");
  ASSERT_TRUE(host) << host.error();
  auto start = LoginStart::open(/*with_xembed_tray=*/false, (*host)->address());
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  auto item = (*host)->item(60s);
  ASSERT_TRUE(item) << s.failure("the tray never registered with the host");
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 60s)) << s.failure("the main window never showed");

  ASSERT_EQ((*host)->activate(*item), "");
  EXPECT_TRUE(eventually([&] { return s.shown_windows().empty(); }, 15s)) << s.failure("Activate did not hide the shown window");
  ASSERT_EQ((*host)->activate(*item), "");
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 15s)) << s.failure("Activate did not bring the window");

  // Another process reads the menu: the host still draws none.
  ASSERT_TRUE((*host)->read_menu(*item, /*by_host=*/false));
  ASSERT_TRUE(ask_to_close(s.display(), shown.front()));
  EXPECT_TRUE(s.ended_with(0, 30s)) << s.failure("closing the main window did not end the program with 0");
  EXPECT_TRUE(s.log().wait_for("the status-notifier host draws no menus", 1s)) << s.failure("no log of the host without menus");
}

// A host that starts after the program (a bar newly in sway's configuration, a panel that comes
// up late) gets the icon: the login start showed the main window, as no tray was there, and once
// the host shows the icon and reads its menu the close button hides the window to it.
TEST(E2eTray, AStatusNotifierHostThatStartsAfterTheProgramGetsTheIcon) {
  auto box = Sandbox::create({});
  ASSERT_TRUE(box) << box.error();
  auto bus = platform::testing::PrivateBus::start((*box)->root());
  ASSERT_TRUE(bus) << bus.error();
  auto start = LoginStart::open(/*with_xembed_tray=*/false, (*bus)->address());
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 60s)) << s.failure("the main window never showed");

  // swaybar's name: a host known to draw no menus, until it reads one.
  auto host = StatusHost::start((*box)->root(), "swaybar", (*bus)->address());
  ASSERT_TRUE(host) << host.error();
  auto item = (*host)->item(30s);
  ASSERT_TRUE(item) << s.failure("the tray never registered with the host that came after it");
  EXPECT_TRUE(s.log().wait_for("a status-notifier host answers now: the icon main goes to it", 5s)) << s.failure("no log of the move");
  ASSERT_TRUE((*host)->read_menu(*item, /*by_host=*/true)) << s.failure("the host could not read the menu");

  ASSERT_TRUE(ask_to_close(s.display(), shown.front()));
  EXPECT_TRUE(eventually([&] { return s.shown_windows().empty(); }, 15s)) << s.failure("the close button did not hide the window");
  EXPECT_TRUE(s.program().running()) << s.failure("the close button ended the program beside a shown icon");
  ASSERT_EQ((*host)->activate(*item), "");
  EXPECT_TRUE(eventually([&] { return !s.shown_windows().empty(); }, 15s)) << s.failure("Activate did not bring the window");
}

}  // namespace
}  // namespace pelzan::e2e
