// The active window and its facts through EWMH, ICCCM and the X-Resource extension; the
// monitors through XRandR and _NET_WORKAREA.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "text.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform::x11 {
namespace {

std::optional<Window> first_window(const std::optional<Connection::Property>& p) {
  if (!p || p->format != 32 || p->items() == 0) return std::nullopt;
  return static_cast<Window>(p->as_u32()[0]);
}

class X11Foreground final : public Foreground {
 public:
  explicit X11Foreground(std::shared_ptr<SharedConnection> shared) : shared_(std::move(shared)) {
    Display* dpy = shared_->conn->dpy();
    int event_base, error_base;
    if (XResQueryExtension(dpy, &event_base, &error_base)) {
      int major = 0, minor = 0;
      if (XResQueryVersion(dpy, &major, &minor)) has_xres_ = major > 1 || (major == 1 && minor >= 2);
    }
  }

  std::expected<std::optional<WindowInfo>, std::string> active_window() override {
    std::lock_guard l(shared_->mu);
    Connection& c = *shared_->conn;
    if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
    std::optional<Window> active;
    if (auto p = c.get_property(c.root(), c.atom("_NET_ACTIVE_WINDOW"))) {
      active = first_window(p);
      if (!active || *active == None) return std::optional<WindowInfo>{};
    } else {
      active = focused_client(c);
      if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
      if (!active) return std::optional<WindowInfo>{};
    }
    auto info = describe_locked(c, *active);
    if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
    if (!info) return std::optional<WindowInfo>{};  // gone meanwhile
    return std::optional(std::move(*info));
  }

  std::expected<WindowInfo, std::string> describe(WindowId window) override {
    std::lock_guard l(shared_->mu);
    return describe_locked(*shared_->conn, static_cast<Window>(window));
  }

  std::expected<void, std::string> activate(WindowId id) override {
    std::lock_guard l(shared_->mu);
    Connection& c = *shared_->conn;
    Display* dpy = c.dpy();
    Window w = static_cast<Window>(id);
    XWindowAttributes attrs;
    Status ok = 0;
    if (auto err = c.trap([&] { ok = XGetWindowAttributes(dpy, w, &attrs); }); err || !ok)
      return std::unexpected(c.broken() ? *err : fmt::format("no window 0x{:x}", id));
    if (c.get_property(c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"))) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
      ev.xclient.data.l[1] = CurrentTime;
      ev.xclient.data.l[2] = 0;
      auto err = c.trap([&] {
        XSendEvent(dpy, c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      });
      if (err) return std::unexpected(fmt::format("could not ask the window manager to activate: {}", *err));
      return {};
    }
    auto err = c.trap([&] {
      XRaiseWindow(dpy, w);
      XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    });
    if (err) return std::unexpected(fmt::format("could not focus the window: {}", *err));
    return {};
  }

  std::expected<ScreenRect, std::string> frame_rect(WindowId id) override {
    std::lock_guard l(shared_->mu);
    Connection& c = *shared_->conn;
    Display* dpy = c.dpy();
    const Window w = static_cast<Window>(id);
    XWindowAttributes attrs;
    Status ok = 0;
    int x = 0, y = 0;
    Window child = None;
    Bool translated = False;
    auto err = c.trap([&] {
      ok = XGetWindowAttributes(dpy, w, &attrs);
      if (ok) translated = XTranslateCoordinates(dpy, w, c.root(), 0, 0, &x, &y, &child);
    });
    if (c.broken()) return std::unexpected(err.value_or("the X server connection is lost"));
    if (err || !ok || !translated) return std::unexpected(fmt::format("no window 0x{:x}", id));
    // The window's border lies outside its origin; the frame extents are left, right, top, bottom.
    std::int64_t left = std::int64_t{x} - attrs.border_width, top = std::int64_t{y} - attrs.border_width;
    std::int64_t width = std::int64_t{attrs.width} + 2 * attrs.border_width;
    std::int64_t height = std::int64_t{attrs.height} + 2 * attrs.border_width;
    if (auto p = c.get_property(w, c.atom("_NET_FRAME_EXTENTS")); p && p->format == 32 && p->items() >= 4) {
      auto e = p->as_u32();
      left -= e[0];
      top -= e[2];
      width += std::int64_t{e[0]} + e[1];
      height += std::int64_t{e[2]} + e[3];
    }
    auto to_i32 = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    auto to_u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
    return ScreenRect{to_i32(left), to_i32(top), to_u32(width), to_u32(height)};
  }

  std::expected<std::optional<ScreenPoint>, std::string> pointer_position() override {
    std::lock_guard l(shared_->mu);
    Connection& c = *shared_->conn;
    if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
    Window root_ret = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    Bool same_screen = False;
    if (auto err = c.trap([&] {
          same_screen = XQueryPointer(c.dpy(), c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        }))
      return std::unexpected(*err);
    if (!same_screen) return std::optional<ScreenPoint>{};
    return std::optional(ScreenPoint{rx, ry});
  }

 private:
  // Without a window manager: the client window that has the input focus (or, with the focus
  // following the pointer, the one under it).
  std::optional<Window> focused_client(Connection& c) {
    Display* dpy = c.dpy();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == PointerRoot) {
      Window root_ret, child = None;
      int rx, ry, wx, wy;
      unsigned mask;
      XQueryPointer(dpy, c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child;
    }
    if (focus == None || focus == c.root()) return std::nullopt;
    Atom wm_class = XA_WM_CLASS;
    for (Window w = focus; w != None && w != c.root();) {
      if (c.get_property(w, wm_class)) return w;
      Window root_ret, parent = None;
      Window* children = nullptr;
      unsigned n = 0;
      if (c.trap([&] { XQueryTree(dpy, w, &root_ret, &parent, &children, &n); })) return std::nullopt;
      if (children) XFree(children);
      w = parent;
    }
    return std::nullopt;
  }

  std::expected<WindowInfo, std::string> describe_locked(Connection& c, Window w) {
    Display* dpy = c.dpy();
    WindowInfo info;
    info.id = w;
    XWindowAttributes attrs;
    Status ok = 0;
    if (auto err = c.trap([&] { ok = XGetWindowAttributes(dpy, w, &attrs); }); err || !ok)
      return std::unexpected(c.broken() ? *err : fmt::format("no window 0x{:x}", static_cast<std::uint64_t>(w)));
    if (auto p = c.get_property(w, XA_WM_CLASS); p && p->format == 8) {
      std::string raw(p->data.begin(), p->data.end());
      auto nul = raw.find('\0');
      info.instance = raw.substr(0, nul);
      if (nul != std::string::npos) {
        std::string rest = raw.substr(nul + 1);
        info.class_name = rest.substr(0, rest.find('\0'));
      }
    }
    if (auto p = c.get_property(w, c.atom("_NET_WM_NAME")); p && p->format == 8 && !p->data.empty()) {
      info.title = detail::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(p->data.data()), p->data.size()));
    } else if (auto q = c.get_property(w, XA_WM_NAME); q && q->format == 8) {
      std::string_view bytes(reinterpret_cast<const char*>(q->data.data()), q->data.size());
      info.title = q->type == c.atom("UTF8_STRING") ? detail::sanitize_utf8(bytes) : detail::latin1_to_utf8(bytes);
    }
    if (auto p = c.get_property(w, c.atom("_NET_WM_PID")); p && p->format == 32 && p->items() > 0)
      info.pid = p->as_u32()[0];
    if (info.pid == 0 && has_xres_) info.pid = pid_from_xres(c, w);
    return info;
  }

  std::uint32_t pid_from_xres(Connection& c, Window w) {
    std::uint32_t pid = 0;
    c.trap([&] {
      XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* values = nullptr;
      if (XResQueryClientIds(c.dpy(), 1, &spec, &count, &values) != Success) return;
      for (long i = 0; i < count; ++i) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
      XResClientIdsDestroy(count, values);
    });
    return pid;
  }

  std::shared_ptr<SharedConnection> shared_;
  bool has_xres_ = false;
};

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  std::int64_t x1 = std::max<std::int64_t>(a.x, b.x), y1 = std::max<std::int64_t>(a.y, b.y);
  std::int64_t x2 = std::min<std::int64_t>(a.x + a.width, b.x + b.width);
  std::int64_t y2 = std::min<std::int64_t>(a.y + a.height, b.y + b.height);
  if (x2 <= x1 || y2 <= y1) return {};
  return {static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1), static_cast<std::uint32_t>(x2 - x1),
          static_cast<std::uint32_t>(y2 - y1)};
}

class X11Monitors final : public Monitors {
 public:
  explicit X11Monitors(std::shared_ptr<SharedConnection> shared) : shared_(std::move(shared)) {
    int event_base, error_base, major = 0, minor = 0;
    Display* dpy = shared_->conn->dpy();
    if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor))
      has_monitors_ = major > 1 || (major == 1 && minor >= 5);
  }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    std::lock_guard l(shared_->mu);
    Connection& c = *shared_->conn;
    Display* dpy = c.dpy();
    if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
    std::vector<MonitorInfo> out;
    if (has_monitors_) {
      int n = 0;
      XRRMonitorInfo* list = nullptr;
      c.trap([&] { list = XRRGetMonitors(dpy, c.root(), True, &n); });
      for (int i = 0; list && i < n; ++i) {
        MonitorInfo m;
        m.name = c.atom_name(list[i].name);
        m.bounds = {list[i].x, list[i].y, static_cast<std::uint32_t>(list[i].width),
                    static_cast<std::uint32_t>(list[i].height)};
        m.primary = list[i].primary != 0;
        out.push_back(std::move(m));
      }
      if (list) XRRFreeMonitors(list);
    }
    if (out.empty()) {
      Screen* s = DefaultScreenOfDisplay(dpy);
      out.push_back({"screen", {0, 0, static_cast<std::uint32_t>(WidthOfScreen(s)),
                                static_cast<std::uint32_t>(HeightOfScreen(s))}, {}, 1.0, true});
    }
    std::optional<ScreenRect> work;
    if (c.broken()) return std::unexpected(std::string("the X server connection is lost"));
    if (auto p = c.get_property(c.root(), c.atom("_NET_WORKAREA")); p && p->format == 32 && p->items() >= 4) {
      auto v = p->as_u32();
      std::size_t desktop = 0;
      if (auto d = c.get_property(c.root(), c.atom("_NET_CURRENT_DESKTOP")); d && d->format == 32 && d->items() > 0)
        desktop = d->as_u32()[0];
      if (desktop * 4 + 3 >= v.size()) desktop = 0;
      work = ScreenRect{static_cast<std::int32_t>(v[desktop * 4]), static_cast<std::int32_t>(v[desktop * 4 + 1]),
                        v[desktop * 4 + 2], v[desktop * 4 + 3]};
    }
    for (auto& m : out) {
      m.work_area = m.bounds;
      if (work) {
        ScreenRect cut = intersect(m.bounds, *work);
        if (cut.width > 0 && cut.height > 0) m.work_area = cut;
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
      if (a.primary != b.primary) return a.primary;
      if (a.bounds.x != b.bounds.x) return a.bounds.x < b.bounds.x;
      return a.bounds.y < b.bounds.y;
    });
    return out;
  }

 private:
  std::shared_ptr<SharedConnection> shared_;
  bool has_monitors_ = false;
};

}  // namespace

std::unique_ptr<Foreground> make_foreground(std::shared_ptr<SharedConnection> shared) {
  return std::make_unique<X11Foreground>(std::move(shared));
}

std::unique_ptr<Monitors> make_monitors(std::shared_ptr<SharedConnection> shared) {
  return std::make_unique<X11Monitors>(std::move(shared));
}

}  // namespace pelzan::platform::x11
