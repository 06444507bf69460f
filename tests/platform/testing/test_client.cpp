// A small X client for tests: a window that holds a line of text. Keys type into it (each
// press is reported as "key <keysym in hex> <state in hex>"); Ctrl+V pastes the CLIPBOARD
// (with --terminal, as xterm does, Shift+Insert pastes the PRIMARY selection instead), Ctrl+C
// copies the selection, Ctrl+A selects all, Backspace deletes. With --no-paste the paste keys
// ask for nothing (a window that takes no paste; reported as "paste ignored"). Every change of
// the text is reported as "text <hex of the UTF-8 bytes>". Commands on standard input:
// "select START LENGTH" (byte offsets; the selection also becomes the PRIMARY selection) and
// "quit".
//
// Usage: pelzan_platform_test_client [--instance NAME] [--class NAME] [--title TEXT]
//                                    [--text TEXT] [--terminal] [--no-paste]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

Display* dpy;
Window win;
Atom a_clipboard, a_targets, a_utf8, a_paste, a_delete;
std::string text;
std::size_t sel_start = 0, sel_len = 0;
std::string clipboard_text, primary_text;
bool owns_clipboard = false, owns_primary = false;
bool takes_pastes = true;

void paste_from(Atom selection, Time time) {
  if (!takes_pastes) {
    std::printf("paste ignored\n");
    std::fflush(stdout);
    return;
  }
  XConvertSelection(dpy, selection, a_utf8, a_paste, win, time);
}

void report_text() {
  std::printf("text ");
  for (unsigned char c : text) std::printf("%02x", c);
  std::printf("\n");
  std::fflush(stdout);
}

void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void insert(const std::string& s) {
  std::size_t at = sel_len ? sel_start : text.size();
  if (sel_len) text.erase(sel_start, sel_len);
  text.insert(at, s);
  sel_start = sel_len = 0;
  report_text();
}

void serve(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  Atom property = req.property == None ? req.target : req.property;
  const std::string* data = nullptr;
  if (req.selection == a_clipboard && owns_clipboard) data = &clipboard_text;
  if (req.selection == XA_PRIMARY && owns_primary) data = &primary_text;
  if (data) {
    if (req.target == a_targets) {
      long atoms[3] = {static_cast<long>(a_targets), static_cast<long>(a_utf8), static_cast<long>(XA_STRING)};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms), 3);
      reply.property = property;
    } else if (req.target == a_utf8 || req.target == XA_STRING) {
      XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      reply.property = property;
    }
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

void key(XKeyEvent& ev, bool terminal) {
  KeySym ks = XLookupKeysym(&ev, (ev.state & ShiftMask) ? 1 : 0);
  if (ks == NoSymbol) ks = XLookupKeysym(&ev, 0);
  std::printf("key %lx %x\n", static_cast<unsigned long>(ks), ev.state);
  std::fflush(stdout);
  bool ctrl = ev.state & ControlMask, shift = ev.state & ShiftMask;
  KeySym lower = XLookupKeysym(&ev, 0);
  if (terminal && shift && !ctrl && (lower == XK_Insert || lower == XK_KP_Insert)) return paste_from(XA_PRIMARY, ev.time);
  if (ctrl) {
    if (lower == XK_v && !shift && !terminal) {
      paste_from(a_clipboard, ev.time);
    } else if (lower == XK_c && !shift && sel_len) {
      clipboard_text = text.substr(sel_start, sel_len);
      XSetSelectionOwner(dpy, a_clipboard, win, ev.time);
      owns_clipboard = XGetSelectionOwner(dpy, a_clipboard) == win;
    } else if (lower == XK_a && !shift) {
      sel_start = 0;
      sel_len = text.size();
    }
    return;
  }
  if (ks == XK_BackSpace) {
    if (sel_len) {
      text.erase(sel_start, sel_len);
      sel_start = sel_len = 0;
    } else if (!text.empty()) {
      std::size_t b = text.size() - 1;
      while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
      text.erase(b);
    }
    report_text();
    return;
  }
  if (ks == XK_Return || ks == XK_KP_Enter) return insert("\n");
  unsigned long ucs = 0;
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) ucs = ks;
  else if ((ks & 0xFF000000) == 0x01000000) ucs = ks & 0x00FFFFFF;
  else if (ks >= XK_KP_0 && ks <= XK_KP_9) ucs = '0' + (ks - XK_KP_0);
  if (ucs == 0 || (ev.state & Mod1Mask)) return;
  std::string s;
  append_utf8(s, ucs);
  insert(s);
}

void paste_arrived(const XSelectionEvent& ev) {
  if (ev.property == None) {
    std::printf("paste refused\n");
    std::fflush(stdout);
    return;
  }
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, win, a_paste, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 8)
    insert(std::string(reinterpret_cast<char*>(data), items));
  if (data) XFree(data);
}

bool command(const std::string& line) {
  if (line == "quit") return false;
  unsigned long start = 0, length = 0;
  if (std::sscanf(line.c_str(), "select %lu %lu", &start, &length) == 2) {
    if (start > text.size()) start = text.size();
    if (length > text.size() - start) length = text.size() - start;
    sel_start = start;
    sel_len = length;
    if (sel_len) {
      primary_text = text.substr(sel_start, sel_len);
      XSetSelectionOwner(dpy, XA_PRIMARY, win, CurrentTime);
      owns_primary = XGetSelectionOwner(dpy, XA_PRIMARY) == win;
    }
    std::printf("selected %lu %lu\n", start, length);
    std::fflush(stdout);
  }
  return true;
}

// A requestor that vanished before its answer arrived gives a BadWindow; Xlib's default
// handler would end the window over it.
int report_x_error(Display* d, XErrorEvent* ev) {
  char text[128] = {};
  XGetErrorText(d, ev->error_code, text, sizeof text);
  std::fprintf(stderr, "ignored X error: %s (request %d)\n", text, ev->request_code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = "pelzan-test", class_name = "PelzanTest", title = "Pelzan test window";
  bool terminal = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--instance") instance = next();
    else if (a == "--class") class_name = next();
    else if (a == "--title") title = next();
    else if (a == "--text") text = next();
    else if (a == "--terminal") terminal = true;
    else if (a == "--no-paste") takes_pastes = false;
  }
  XSetErrorHandler(&report_x_error);
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  a_clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  a_targets = XInternAtom(dpy, "TARGETS", False);
  a_utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  a_paste = XInternAtom(dpy, "_TEST_PASTE", False);
  a_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 400, 200, 1, 0, 0xFFFFFF);
  XClassHint hint{instance.data(), class_name.data()};
  XSetClassHint(dpy, win, &hint);
  XStoreName(dpy, win, title.c_str());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), a_utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  long pid = getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(dpy, win, &wm);
  XSetWMProtocols(dpy, win, &a_delete, 1);
  XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
  XMapWindow(dpy, win);
  XFlush(dpy);

  std::string pending;
  bool running = true;
  while (running) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case MapNotify:
          std::printf("ready 0x%lx\n", static_cast<unsigned long>(win));
          report_text();
          break;
        case KeyPress: key(ev.xkey, terminal); break;
        case SelectionNotify: paste_arrived(ev.xselection); break;
        case SelectionRequest: serve(ev.xselectionrequest); break;
        case SelectionClear:
          if (ev.xselectionclear.selection == a_clipboard) owns_clipboard = false;
          if (ev.xselectionclear.selection == XA_PRIMARY) owns_primary = false;
          break;
        case ClientMessage:
          if (static_cast<Atom>(ev.xclient.data.l[0]) == a_delete) running = false;
          break;
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
        default: break;
      }
    }
    if (!running) break;
    // XPending above has flushed our requests and read the socket. No XFlush here: Xlib's flush
    // also reads what has arrived into its queue, and poll would then sleep on an empty socket
    // with an event waiting (a key or a paste held until the next input).
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        if (!command(pending.substr(0, nl))) running = false;
        pending.erase(0, nl + 1);
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
