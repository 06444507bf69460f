// The fake back end for tests: a desktop in memory with windows that hold text, a clipboard,
// a primary selection, a keyboard and a mouse. Simulated input (the synthesizer) goes where
// it would on a real desktop: first to every input watch (marked injected), then to the key
// grabs, then, unless a grab swallowed it, to the active window, which types characters,
// pastes on its paste chord (Ctrl+V the clipboard; in a terminal window, as in xterm, only
// Shift+Insert, and from the primary selection),
// copies its selection on Ctrl+C, selects all on Ctrl+A and deletes on Backspace and Delete.
// Input "from the user" (user_key, user_button, inject) takes the same path unmarked.
// Watches and grab handlers are called on the thread that causes the event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace pelzan::platform {

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string_view backend_name() const override { return "fake"; }
  Clipboard& clipboard() override;
  SynthesizerFactory& synthesizers() override;
  Foreground& foreground() override;
  InputSource& input() override;
  KeyGrabber& key_grabber() override;
  Monitors& monitors() override;
  PointerMetrics pointer_metrics() const override;
  DesktopSession session() const override;

  // ---- windows
  // Adds a window (an id of 0 gets the next free id) and answers its id; it does not become
  // active by itself.
  WindowId add_window(WindowInfo info, std::string text = {});
  void remove_window(WindowId id);
  void set_active(std::optional<WindowId> id);
  // The desktop names the window's process, which runs the terminal `executable` (as sway does
  // for `foot -a scratch`): foreground().terminal() tells it a terminal by its process.
  void set_terminal_process(WindowId id, std::string executable);
  // Where frame_rect() finds the window (nothing: 0, 0, 0 x 0).
  void set_window_frame(WindowId id, ScreenRect frame);
  // activate() then answers success but leaves the active window as it is (a window manager
  // that refuses to hand over the focus).
  void ignore_activation(bool ignore);
  void fail_activation(std::optional<std::string> error);
  std::string window_text(WindowId id) const;
  void set_window_text(WindowId id, std::string text);
  // Selects `length` bytes from `start` (UTF-8 offsets) and puts them in the primary selection.
  void select(WindowId id, std::size_t start, std::size_t length);
  // The keys and characters that reached the window, as "down LeftCtrl", "down KeyV",
  // "down char v", "up char v" (typed text arrives character by character).
  std::vector<std::string> window_input(WindowId id) const;

  // ---- clipboard
  void user_copies(std::string text);            // another application copies text
  void user_offers(ClipboardSnapshot snapshot);  // another application offers formats
  ClipboardSnapshot clipboard_contents() const;
  void set_primary_text(std::optional<std::string> text);  // another application selects
  std::optional<std::string> primary_text() const;
  // Off at start: the clipboard then cannot tell whether a paste was read (set_read_watch
  // answers nothing). On: each paste a window takes counts as a read of what we offer.
  void observe_reads(bool observe);
  // The window ignores its paste keys (it never asks for the clipboard).
  void refuse_pastes(WindowId id, bool refuse = true);
  // While set, every clipboard write (set, clear, restore) fails with this text.
  void fail_clipboard_writes(std::optional<std::string> error);
  void fail_clipboard_reads(std::optional<std::string> error);

  // ---- simulated input
  // Everything synthesizers did, in order: "down LeftCtrl", "down char v", "up char v",
  // "up LeftCtrl", "type hello", "move 10,20", "down button 1", "up button 1".
  std::vector<std::string> actions() const;
  void clear_actions();
  void fail_synthesizer_creation(std::optional<std::string> error);
  // Asked before each action with its text; an answer makes that action fail with it.
  using ActionFailure = std::function<std::optional<std::string>(std::string_view action)>;
  void set_action_failure(ActionFailure failure);

  // ---- input from the user (not injected)
  void user_key(VirtualKey key, bool down, bool repeat = false);
  void user_button(int button, bool down, int x, int y);
  void user_wheel(int dy, int x, int y);
  void user_motion(int x, int y);
  // Any event, exactly as given (the key fields of key events also reach grabs and window).
  void inject(const InputEvent& event);
  // The time stamp given to the next events; it grows by 1 ms per event by itself.
  void set_time(std::uint32_t time_ms);
  void advance_time(std::uint32_t ms);
  void fail_watches(std::optional<std::string> error);
  std::size_t active_watches() const;

  // ---- key grabs
  std::vector<KeyCombo> active_grabs() const;
  void fail_grabs(std::optional<std::string> error);

  // ---- monitors and pointer
  void set_monitors(std::vector<MonitorInfo> monitors);
  void fail_monitors(std::optional<std::string> error);
  void set_pointer_metrics(PointerMetrics metrics);
  // What pointer_position() answers (nothing at start: the pointer is on another screen).
  void set_pointer_position(std::optional<ScreenPoint> at);

  // ---- session
  // What session() answers (an X11 desktop at start).
  void set_session(DesktopSession session);

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace pelzan::platform
