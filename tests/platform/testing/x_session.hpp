// A private X desktop for tests: Xvfb on a display number it picks itself, optionally openbox
// as the window manager, and small test windows (pelzan_platform_test_client) that report the
// text typed or pasted into them and the keys that reached them. Everything is stopped when
// the objects are dropped. Nothing here reads the DISPLAY of the machine running the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelzan::platform::testing {

// Where the X server has a window: its origin on the root window and its size (zeros when
// the window or the display is not there).
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowGeometry&) const = default;
};
std::string describe(const WindowGeometry& g);  // "480x76 at (480, 744)"
WindowGeometry window_geometry(const std::string& display, std::uint64_t window);

// Polls `done` every 10 ms until it answers true or the time is up.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A child process with its standard input and output on pipes.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> spawn(const std::vector<std::string>& argv,
                                                                   const std::vector<std::string>& env_overrides,
                                                                   const std::string& log_file = "/dev/null");
  ~Child();  // closes its input, then SIGTERM and, if needed, SIGKILL
  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  bool running();
  // A child that ends by itself when its input closes gets a moment for that first; others
  // get SIGTERM at once.
  void quits_on_eof(bool yes) { quits_on_eof_ = yes; }
  void stop();

 private:
  bool quits_on_eof_ = false;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class XSession {
 public:
  enum class WindowManager { Openbox, Xfwm4 };
  struct Options {
    bool window_manager = true;
    // xfwm4 runs without its compositor, on a session bus of the desktop's own (it reads its
    // settings from xfconf).
    WindowManager which = WindowManager::Openbox;
    int width = 1280, height = 800;
    // 0: the lowest free display number (as Xvfb picks). Else a free number at or above it, out
    // of reach of the sessions that take the lowest: a test that ends its server and then checks
    // that its display is gone needs a number no other session takes over meanwhile.
    int display_from = 0;
  };
  // An error when Xvfb (or the window manager, when asked for) cannot start.
  static std::expected<std::unique_ptr<XSession>, std::string> start(Options options);
  static std::expected<std::unique_ptr<XSession>, std::string> start() { return start(Options{}); }
  ~XSession();

  const std::string& display() const { return display_; }  // ":N"
  const std::string& home() const { return home_; }        // a temporary HOME for children
  // Environment settings for a child of this desktop.
  std::vector<std::string> child_env() const;

 private:
  XSession() = default;
  std::string display_, home_;
  std::unique_ptr<Child> xvfb_, bus_, wm_;
};

class TestWindow {
 public:
  struct Options {
    std::string instance = "pelzan-test";
    std::string class_name = "PelzanTest";
    std::string title = "Pelzan test window";
    std::string text;
    bool terminal = false;      // as xterm: pastes PRIMARY on Shift+Insert, and not on Ctrl+V
    bool takes_pastes = true;   // false: its paste keys ask for nothing (a window that takes no paste)
  };
  static std::expected<std::unique_ptr<TestWindow>, std::string> open(const XSession& session, Options options);
  static std::expected<std::unique_ptr<TestWindow>, std::string> open(const XSession& session) {
    return open(session, Options{});
  }
  ~TestWindow();

  std::uint64_t id() const { return id_; }
  pid_t pid() const { return child_->pid(); }
  std::string text() const;
  // The text, and the keys (keysym and modifier state) and refused pastes that reached the
  // window, in order: what a failed wait prints.
  std::string describe() const;
  // Generous: under a loaded machine the X server and the window may take seconds to catch up.
  bool wait_for_text(std::string_view expected, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Keysyms of the key presses that reached the window, in order.
  std::vector<std::uint32_t> keys() const;
  bool wait_for_key(std::uint32_t keysym, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Selects bytes [start, start + length) of the text; the selection becomes PRIMARY.
  bool select(std::size_t start, std::size_t length);

 private:
  TestWindow() = default;
  void read_lines();
  std::unique_ptr<Child> child_;
  std::uint64_t id_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false, closed_ = false;
  std::string text_;
  std::vector<std::uint32_t> keys_;
  std::vector<std::string> events_;
  int selections_ = 0;
};

}  // namespace pelzan::platform::testing
