#include "platform/testing/clipboard_manager.hpp"
#include "platform/testing/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace pelzan::platform::testing {
namespace {

Display* dpy_of(void* p) { return static_cast<Display*>(p); }

struct Atoms {
  Atom clipboard, manager, save_targets, targets, incoming, atom_pair;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        manager(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
        save_targets(XInternAtom(d, "SAVE_TARGETS", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        incoming(XInternAtom(d, "_TEST_MANAGER_IN", False)),
        atom_pair(XInternAtom(d, "ATOM_PAIR", False)) {}
};

std::string atom_name(Display* d, Atom a) {
  char* n = XGetAtomName(d, a);
  std::string out = n ? n : "";
  if (n) XFree(n);
  return out;
}

// A whole property (8-bit items as bytes, 32-bit items as longs).
struct Prop {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<long> longs;
};

std::optional<Prop> read_prop(Display* d, Window w, Atom property) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 24, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
      Success)
    return std::nullopt;
  Prop p;
  p.type = type;
  p.format = format;
  if (data) {
    if (format == 8) p.bytes.assign(data, data + n);
    if (format == 32) p.longs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    XFree(data);
  }
  if (type == None) return std::nullopt;
  return p;
}

}  // namespace

std::expected<std::unique_ptr<Child>, std::string> start_xfce4_clipman(const XSession& session) {
  std::vector<std::string> env = session.child_env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + session.home() + "/no-bus");
  auto child = Child::spawn({"xfce4-clipman"}, env, session.home() + "/xfce4-clipman.log");
  if (!child) return std::unexpected(child.error());
  Display* d = open_test_display(session.display());
  if (!d) return std::unexpected("cannot open display " + session.display());
  const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  const bool owns = eventually([&] { return !(*child)->running() || XGetSelectionOwner(d, manager) != None; }, std::chrono::seconds(15));
  close_test_display(d);
  if (!(*child)->running()) return std::unexpected(std::string("xfce4-clipman ended at its start"));
  if (!owns) return std::unexpected(std::string("xfce4-clipman did not take CLIPBOARD_MANAGER"));
  return std::move(*child);
}

std::expected<std::unique_ptr<ClipboardManager>, std::string> ClipboardManager::start(const std::string& display,
                                                                                      Options options) {
  std::unique_ptr<ClipboardManager> m(new ClipboardManager());
  m->options_ = options;
  Display* d = open_test_display(display);
  if (!d) return std::unexpected("cannot open display " + display);
  m->display_ = d;
  m->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, m->window_, PropertyChangeMask);
  Atoms a(d);
  if (options.own_manager_selection) {
    XSetSelectionOwner(d, a.manager, m->window_, CurrentTime);
    if (XGetSelectionOwner(d, a.manager) != m->window_) return std::unexpected(std::string("could not own CLIPBOARD_MANAGER"));
  }
  if (options.watch) {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) return std::unexpected(std::string("no XFixes"));
    m->xfixes_event_ = event_base + XFixesSelectionNotify;
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), a.clipboard, XFixesSetSelectionOwnerNotifyMask);
  }
  XSync(d, False);
  if (::pipe(m->wake_) != 0) return std::unexpected(std::string("pipe failed"));
  m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

ClipboardManager::~ClipboardManager() {
  stop_ = true;
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (display_) close_test_display(dpy_of(display_));
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

std::map<std::string, std::string> ClipboardManager::saved() const {
  std::lock_guard l(mutex_);
  return saved_;
}

void ClipboardManager::run() {
  Display* d = dpy_of(display_);
  Atoms a(d);
  const Window win = window_;
  std::map<Atom, Prop> kept;  // what it serves once it owns the CLIPBOARD

  auto next_event = [&](XEvent& ev, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!stop_) {
      if (XPending(d) > 0) {
        XNextEvent(d, &ev);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(left.count()));
    }
    return false;
  };

  auto serve = [&](const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    if (req.selection == a.clipboard) {
      if (req.target == a.targets) {
        std::vector<long> atoms{static_cast<long>(a.targets)};
        for (auto& [t, p] : kept) atoms.push_back(static_cast<long>(t));
        XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = req.property;
      } else if (auto it = kept.find(req.target); it != kept.end() && it->second.format == 8) {
        XChangeProperty(d, req.requestor, req.property, it->second.type, 8, PropModeReplace, it->second.bytes.data(),
                        static_cast<int>(it->second.bytes.size()));
        reply.property = req.property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  };

  // Watching, it asks through a window of its own, as toolkits do: the owner knows it by its
  // client, not by the window that holds CLIPBOARD_MANAGER.
  const Window reader = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);

  // Asks the CLIPBOARD's owner for one target.
  auto fetch = [&](Atom target, Window via) -> std::optional<Prop> {
    XDeleteProperty(d, via, a.incoming);
    XConvertSelection(d, a.clipboard, target, a.incoming, via, CurrentTime);
    XFlush(d);
    XEvent ev;
    while (next_event(ev, std::chrono::milliseconds(2000))) {
      if (ev.type == SelectionNotify && ev.xselection.requestor == via) {
        if (ev.xselection.property == None) return std::nullopt;
        auto p = read_prop(d, via, a.incoming);
        XDeleteProperty(d, via, a.incoming);
        return p;
      }
      if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    }
    return std::nullopt;
  };

  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XEvent ev;
  while (!stop_) {
    if (!next_event(ev, std::chrono::milliseconds(1000))) continue;
    if (xfixes_event_ != 0 && ev.type == xfixes_event_) {
      const auto* n = reinterpret_cast<const XFixesSelectionNotifyEvent*>(&ev);
      if (n->selection == a.clipboard && n->owner != None && n->owner != win) {
        (void)fetch(a.targets, reader);
        if (fetch(utf8, reader)) ++texts_read_;
      }
      continue;
    }
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent req = ev.xselectionrequest;
    if (req.selection != a.manager || req.target != a.save_targets) {
      serve(req);
      continue;
    }
    ++requests_;
    if (!options_.answer) continue;
    // The targets to save: the requestor's list, else whatever the owner offers.
    std::vector<Atom> wanted;
    if (auto list = req.property != None ? read_prop(d, req.requestor, req.property) : std::nullopt; list && list->format == 32)
      for (long t : list->longs) wanted.push_back(static_cast<Atom>(t));
    if (wanted.empty())
      if (auto list = fetch(a.targets, win); list && list->format == 32)
        for (long t : list->longs) wanted.push_back(static_cast<Atom>(t));
    std::map<Atom, Prop> got;
    std::map<std::string, std::string> names;
    for (Atom t : wanted) {
      if (t == a.targets) continue;
      if (auto p = fetch(t, win); p && p->format == 8) {
        names[atom_name(d, t)] = std::string(p->bytes.begin(), p->bytes.end());
        got[t] = std::move(*p);
      }
    }
    kept = std::move(got);
    {
      std::lock_guard l(mutex_);
      saved_ = std::move(names);
    }
    XSetSelectionOwner(d, a.clipboard, win, CurrentTime);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = req.property == None ? req.target : req.property;
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

}  // namespace pelzan::platform::testing
