#include "platform/testing/x_display.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include <X11/Xlib.h>

namespace pelzan::platform::testing {

namespace {

std::mutex g_mu;
std::set<Display*>* g_ours = new std::set<Display*>;  // never freed: handlers may run at exit
XErrorHandler g_before = nullptr;
thread_local bool t_in_handler = false;

int on_error(Display* dpy, XErrorEvent* ev) {
  bool ours;
  XErrorHandler before;
  {
    std::lock_guard l(g_mu);
    ours = g_ours->contains(dpy);
    before = g_before;
  }
  if (ours) {
    char text[128] = {};
    XGetErrorText(dpy, ev->error_code, text, sizeof text);
    std::fprintf(stderr, "[test X] ignored: %s (request %d, resource 0x%lx)\n", text, ev->request_code,
                 static_cast<unsigned long>(ev->resourceid));
    return 0;
  }
  // Another part of the process may have put its own handler on top of ours and hand us what
  // it does not know; the guard stops such a pair from passing an error back and forth.
  if (!before || t_in_handler) return 0;
  t_in_handler = true;
  const int r = before(dpy, ev);
  t_in_handler = false;
  return r;
}

}  // namespace

_XDisplay* open_test_display(const std::string& name) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler before = XSetErrorHandler(&on_error);
    std::lock_guard l(g_mu);
    g_before = before;
  });
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  std::lock_guard l(g_mu);
  g_ours->insert(dpy);
  return dpy;
}

void close_test_display(_XDisplay* dpy) {
  if (!dpy) return;
  {
    // Forgotten first: a later connection of someone else may get the same address.
    std::lock_guard l(g_mu);
    g_ours->erase(dpy);
  }
  XCloseDisplay(dpy);
}

}  // namespace pelzan::platform::testing
