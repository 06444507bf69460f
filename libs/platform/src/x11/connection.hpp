// One Xlib connection of the X11 back end, with X errors caught per connection instead of
// ending the process, and a lost server noticed instead of exiting.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelzan::platform::x11 {

class Connection {
 public:
  // `name` empty: $DISPLAY.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* dpy() const { return dpy_; }
  Window root() const { return root_; }
  int fd() const { return ConnectionNumber(dpy_); }
  const std::string& name() const { return name_; }
  // The server went away; every further call is pointless.
  bool broken() const { return broken_.load(); }

  Atom atom(const char* name);
  std::string atom_name(Atom atom);

  // Runs `fn` and answers the text of the first X error its requests caused (after a round
  // trip), or nothing. Errors outside a trap are dropped.
  std::optional<std::string> trap(const std::function<void()>& fn);

  // Reads a whole property; nothing when it is absent (or the window is gone).
  struct Property {
    Atom type = None;
    int format = 0;
    std::vector<std::uint8_t> data;  // 32-bit items as 4-byte host-order values
    std::size_t items() const { return format == 0 ? 0 : data.size() / (static_cast<std::size_t>(format) / 8); }
    std::vector<std::uint32_t> as_u32() const;
  };
  std::optional<Property> get_property(Window window, Atom property, bool remove = false);

  // Waits until the connection has something to read, `wake_fd` is readable, or the time is
  // up. Answers false on time-out.
  bool wait_readable(std::optional<std::chrono::milliseconds> timeout, int wake_fd = -1);

 private:
  Connection(Display* dpy, std::string name);
  static int on_error(Display* dpy, XErrorEvent* ev);
  static int on_io_error(Display* dpy);
  static void on_io_exit(Display* dpy, void* self);

  Display* dpy_;
  Window root_;
  std::string name_;
  std::atomic<bool> broken_{false};
  std::mutex atoms_mu_;
  std::unordered_map<std::string, Atom> atoms_;
  // Written by the error handler, which runs on the thread that uses the connection.
  bool trapping_ = false;
  std::optional<std::string> trapped_;
};

// A pipe to wake a thread blocked in wait_readable.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fds_[0]; }
  void wake();
  void drain();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace pelzan::platform::x11
