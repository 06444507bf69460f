#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace pelzan::platform::x11 {
namespace {

std::mutex g_registry_mu;
std::unordered_map<Display*, Connection*>& registry() {
  static std::unordered_map<Display*, Connection*> r;
  return r;
}
// Never freed, so what it holds stays reachable until the very end.
std::vector<Display*>& abandoned() {
  static auto* a = new std::vector<Display*>;
  return *a;
}
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& name) {
  XInitThreads();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) {
    std::string shown = name.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : name;
    return std::unexpected(fmt::format("cannot open X display \"{}\"", shown));
  }
  {
    // Keep our handler on top (a toolkit in the same process may have set its own since); it
    // hands errors of connections that are not ours to the handler it replaced.
    std::lock_guard l(g_registry_mu);
    XErrorHandler current = XSetErrorHandler(&Connection::on_error);
    if (current != &Connection::on_error) g_previous_handler = current;
    // Xlib's own handler for a lost server ends the process; ours only marks the connection.
    XIOErrorHandler current_io = XSetIOErrorHandler(&Connection::on_io_error);
    if (current_io != &Connection::on_io_error) g_previous_io_handler = current_io;
  }
  return std::unique_ptr<Connection>(new Connection(dpy, name));
}

Connection::Connection(Display* dpy, std::string name)
    : dpy_(dpy), root_(DefaultRootWindow(dpy)), name_(std::move(name)) {
  {
    std::lock_guard l(g_registry_mu);
    registry()[dpy_] = this;
  }
  XSetIOErrorExitHandler(dpy_, &Connection::on_io_exit, this);
}

Connection::~Connection() {
  {
    std::lock_guard l(g_registry_mu);
    registry().erase(dpy_);
  }
  if (!broken_) {
    XCloseDisplay(dpy_);
    return;
  }
  // A display whose server went away is kept as it is: Xlib cannot close it without waiting
  // forever on the lock the failed call left behind.
  std::lock_guard l(g_registry_mu);
  abandoned().push_back(dpy_);
}

int Connection::on_error(Display* dpy, XErrorEvent* ev) {
  Connection* self = nullptr;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard l(g_registry_mu);
    auto it = registry().find(dpy);
    if (it != registry().end()) self = it->second;
    previous = g_previous_handler;
  }
  if (!self) return previous ? previous(dpy, ev) : 0;
  if (self->trapping_ && !self->trapped_) {
    char text[256] = {0};
    XGetErrorText(dpy, ev->error_code, text, sizeof text);
    self->trapped_ = fmt::format("{} (request {}.{})", text, static_cast<int>(ev->request_code),
                                 static_cast<int>(ev->minor_code));
  }
  return 0;
}

int Connection::on_io_error(Display* dpy) {
  bool ours = false;
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard l(g_registry_mu);
    ours = registry().contains(dpy);
    previous = g_previous_io_handler;
  }
  if (!ours && previous) return previous(dpy);
  return 0;
}

void Connection::on_io_exit(Display*, void* self) {
  // Returning keeps the process alive; the connection is marked and its users stop.
  static_cast<Connection*>(self)->broken_ = true;
}

Atom Connection::atom(const char* name) {
  std::lock_guard l(atoms_mu_);
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(dpy_, name, False);
  atoms_.emplace(name, a);
  return a;
}

std::string Connection::atom_name(Atom atom) {
  if (atom == None) return {};
  std::string out;
  auto fn = [&] {
    if (char* n = XGetAtomName(dpy_, atom)) {
      out = n;
      XFree(n);
    }
  };
  if (trap(fn)) return {};
  return out;
}

std::optional<std::string> Connection::trap(const std::function<void()>& fn) {
  if (broken_) return std::string("the X server connection is lost");
  XSync(dpy_, False);
  trapping_ = true;
  trapped_.reset();
  fn();
  XSync(dpy_, False);
  trapping_ = false;
  if (broken_) return std::string("the X server connection is lost");
  return std::exchange(trapped_, std::nullopt);
}

std::vector<std::uint32_t> Connection::Property::as_u32() const {
  std::vector<std::uint32_t> out;
  if (format == 32) {
    out.resize(data.size() / 4);
    std::memcpy(out.data(), data.data(), out.size() * 4);
  } else if (format == 16) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      std::uint16_t v;
      std::memcpy(&v, data.data() + i, 2);
      out.push_back(v);
    }
  } else {
    for (auto b : data) out.push_back(b);
  }
  return out;
}

std::optional<Connection::Property> Connection::get_property(Window window, Atom property, bool remove) {
  Property p;
  bool found = false;
  auto fn = [&] {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, window, property, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType,
                           &type, &format, &items, &after, &data) != Success)
      return;
    if (type == None) {
      if (data) XFree(data);
      return;
    }
    found = true;
    p.type = type;
    p.format = format;
    if (format == 8) {
      p.data.assign(data, data + items);
    } else if (format == 16) {
      p.data.resize(items * 2);
      for (unsigned long i = 0; i < items; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(reinterpret_cast<short*>(data)[i]);
        std::memcpy(p.data.data() + i * 2, &v, 2);
      }
    } else if (format == 32) {
      // Xlib hands 32-bit items out as longs.
      p.data.resize(items * 4);
      for (unsigned long i = 0; i < items; ++i) {
        std::uint32_t v = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[i]);
        std::memcpy(p.data.data() + i * 4, &v, 4);
      }
    }
    if (data) XFree(data);
  };
  if (trap(fn) || !found) return std::nullopt;
  return p;
}

bool Connection::wait_readable(std::optional<std::chrono::milliseconds> timeout, int wake_fd) {
  // Flush first, then look at the queue: Xlib's flush also reads what has arrived into its
  // queue, and a poll after it would sleep on an empty socket with that event waiting.
  XFlush(dpy_);
  if (XEventsQueued(dpy_, QueuedAlready) > 0) return true;
  pollfd fds[2] = {{fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = wake_fd >= 0 ? 2 : 1;
  int ms = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
  for (;;) {
    int r = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      // Let Xlib notice the loss (it calls our exit handler).
      XEventsQueued(dpy_, QueuedAfterReading);
    }
    return r > 0;
  }
}

Waker::Waker() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Waker::wake() {
  char c = 1;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &c, 1);
}

void Waker::drain() {
  char buf[64];
  while (fds_[0] >= 0 && ::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace pelzan::platform::x11
