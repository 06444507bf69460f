// The desktop side of the sandbox: XTest keys and the window manager's window lists. Kept
// apart from the rest so that Xlib's macros meet no other header (they come last).
#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_display.hpp"

#include <functional>
#include <vector>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace pelzan::e2e {

using namespace std::chrono_literals;
using platform::testing::close_test_display;
using platform::testing::open_test_display;

// ---- desktop ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<Keyboard>, std::string> Keyboard::open(const std::string& display) {
  Display* dpy = open_test_display(display);
  if (!dpy) return std::unexpected("cannot open " + display);
  int event, error, major, minor;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    close_test_display(dpy);
    return std::unexpected(std::string("the X server has no XTest"));
  }
  std::unique_ptr<Keyboard> k(new Keyboard());
  k->display_ = dpy;
  return k;
}

Keyboard::~Keyboard() {
  if (display_) close_test_display(static_cast<Display*>(display_));
}

bool Keyboard::send(std::uint32_t keysym, bool down) {
  auto* dpy = static_cast<Display*>(display_);
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  if (code == 0) return false;
  XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool Keyboard::press(std::uint32_t keysym) { return send(keysym, true); }
bool Keyboard::release(std::uint32_t keysym) { return send(keysym, false); }
bool Keyboard::tap(std::uint32_t keysym) {
  if (!press(keysym)) return false;
  std::this_thread::sleep_for(30ms);
  return release(keysym);
}

namespace {
std::vector<unsigned long> window_list_property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, False), type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}
}  // namespace

std::vector<unsigned long> client_windows_of(const std::string& display, pid_t pid) {
  Display* dpy = open_test_display(display);
  if (!dpy) return {};
  std::vector<unsigned long> out;
  for (unsigned long w : window_list_property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST")) {
    auto pids = window_list_property(dpy, static_cast<Window>(w), "_NET_WM_PID");
    if (!pids.empty() && static_cast<pid_t>(pids.front()) == pid) out.push_back(w);
  }
  close_test_display(dpy);
  return out;
}

std::optional<unsigned long> active_window(const std::string& display) {
  Display* dpy = open_test_display(display);
  if (!dpy) return std::nullopt;
  auto v = window_list_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
  close_test_display(dpy);
  if (v.empty() || v.front() == 0) return std::nullopt;
  return v.front();
}

namespace {

// Sends the window manager a client message about `window`, as a pager or a title bar's button
// does: sent to the root window, 32-bit data. `data` takes the atoms and numbers in order.
using WmData = std::vector<long>;
bool ask_window_manager(const std::string& display, unsigned long window, const char* type,
                        const std::function<WmData(Display*)>& data) {
  Display* dpy = open_test_display(display);
  if (!dpy) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(dpy, type, False);
  e.xclient.format = 32;
  int i = 0;
  for (long v : data(dpy))
    if (i < 5) e.xclient.data.l[i++] = v;
  const Status sent = XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(dpy, False);
  close_test_display(dpy);
  return sent != 0;
}

}  // namespace

bool minimise_window(const std::string& display, unsigned long window) {
  // ICCCM: a client asks the window manager to iconify it with WM_CHANGE_STATE (IconicState).
  return ask_window_manager(display, window, "WM_CHANGE_STATE", [](Display*) { return WmData{IconicState}; });
}

bool window_viewable(const std::string& display, unsigned long window) {
  Display* dpy = open_test_display(display);
  if (!dpy) return false;
  XWindowAttributes attributes{};
  const bool viewable =
      XGetWindowAttributes(dpy, static_cast<Window>(window), &attributes) != 0 && attributes.map_state == IsViewable;
  close_test_display(dpy);
  return viewable;
}

bool maximise(const std::string& display, unsigned long window) {
  // _NET_WM_STATE: add (1) both directions, asked by a normal application (source 1).
  return ask_window_manager(display, window, "_NET_WM_STATE", [](Display* dpy) {
    return WmData{1, static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                  static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 1};
  });
}

std::vector<unsigned long> stacking_order(const std::string& display) {
  Display* dpy = open_test_display(display);
  if (!dpy) return {};
  auto v = window_list_property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST_STACKING");
  close_test_display(dpy);
  return v;
}

std::expected<void, std::string> wait_for_window(const std::string& display, Process& program, LogWatch& log,
                                                 Millis timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!program.running())
      return std::unexpected("the program ended during start-up with " +
                             std::to_string(program.exit_code().value_or(-1)) + "\n" + log.tail());
    if (!client_windows_of(display, program.pid()).empty()) return {};
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected("no window of the program appeared\n" + log.tail());
    std::this_thread::sleep_for(Millis(50));
  }
}

}  // namespace pelzan::e2e
