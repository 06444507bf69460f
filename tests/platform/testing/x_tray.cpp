#include "platform/testing/x_tray.hpp"
#include "platform/testing/x_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace pelzan::platform::testing {

namespace {

using namespace std::chrono_literals;

struct Connection {
  explicit Connection(const std::string& display) : d(open_test_display(display)) {}
  ~Connection() {
    if (d) close_test_display(d);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* d;
};

void collect(Display* d, ::Window w, int depth, Atom info, std::vector<std::uint64_t>& out) {
  if (depth >= 2) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, info, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        type != None)
      out.push_back(w);
    if (data) XFree(data);
  }
  ::Window root = None, parent = None;
  ::Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) collect(d, children[i], depth + 1, info, out);
  if (children) XFree(children);
}

}  // namespace

std::expected<std::unique_ptr<XEmbedTray>, std::string> XEmbedTray::start(const XSession& session) {
  if (xembed_tray_present(session.display())) return std::unexpected(std::string("a tray runs on the desktop already"));
  const std::string rc = session.home() + "/tint2rc";
  std::ofstream(rc) << "panel_items = S\npanel_position = bottom center horizontal\npanel_size = 100% 30\n"
                       "systray_icon_size = 24\nsystray_padding = 4 2 4\n";
  auto child = Child::spawn({"tint2", "-c", rc}, session.child_env(), session.home() + "/tint2.log");
  if (!child) return std::unexpected("tint2: " + child.error());
  std::unique_ptr<XEmbedTray> tray(new XEmbedTray());
  tray->child_ = std::move(*child);
  if (!eventually([&] { return !tray->child_->running() || xembed_tray_present(session.display()); }, 20s) ||
      !tray->child_->running())
    return std::unexpected(std::string("tint2 started no tray (see tint2.log in the desktop's home)"));
  return tray;
}

XEmbedTray::~XEmbedTray() { stop(); }

void XEmbedTray::stop() {
  if (child_) child_->stop();
  child_.reset();
}

bool xembed_tray_present(const std::string& display) {
  Connection c(display);
  if (!c.d) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(c.d));
  return XGetSelectionOwner(c.d, XInternAtom(c.d, name.c_str(), False)) != None;
}

std::vector<std::uint64_t> embedded_icons(const std::string& display) {
  std::vector<std::uint64_t> out;
  Connection c(display);
  if (!c.d) return out;
  collect(c.d, DefaultRootWindow(c.d), 0, XInternAtom(c.d, "_XEMBED_INFO", False), out);
  return out;
}

std::optional<std::pair<int, int>> window_centre(const std::string& display, std::uint64_t window) {
  Connection c(display);
  if (!c.d) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(c.d, window, &a) || a.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = None;
  if (!XTranslateCoordinates(c.d, window, DefaultRootWindow(c.d), a.width / 2, a.height / 2, &x, &y, &child))
    return std::nullopt;
  return std::pair{x, y};
}

bool click_at(const std::string& display, std::pair<int, int> at, unsigned button) {
  Connection c(display);
  if (!c.d) return false;
  XTestFakeMotionEvent(c.d, -1, at.first, at.second, CurrentTime);
  XTestFakeButtonEvent(c.d, button, True, CurrentTime);
  XTestFakeButtonEvent(c.d, button, False, 30);
  XSync(c.d, False);
  return true;
}

bool tap_key(const std::string& display, std::uint32_t keysym) {
  Connection c(display);
  if (!c.d) return false;
  const KeyCode code = XKeysymToKeycode(c.d, keysym);
  if (code == 0) return false;
  XTestFakeKeyEvent(c.d, code, True, CurrentTime);
  XTestFakeKeyEvent(c.d, code, False, 30);
  XSync(c.d, False);
  return true;
}

}  // namespace pelzan::platform::testing
