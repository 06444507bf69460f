// The foreground window: which top-level window is active, the process it belongs to, its
// class and title, bringing a window to the front, and the paste chord a window takes.
// On X11 the active window is the window manager's _NET_ACTIVE_WINDOW (without a window
// manager: the window with the input focus); the process comes from _NET_WM_PID or, failing
// that, from the X-Resource extension. Where a window and the pointer stand on the screen is
// here too; X11 offers no caret or focused-field rectangle of another application.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.hpp"
#include "platform/monitors.hpp"

namespace pelzan::platform {

using WindowId = std::uint64_t;

struct WindowInfo {
  WindowId id = 0;
  std::uint32_t pid = 0;       // 0 when unknown
  std::string instance;        // first part of WM_CLASS ("xterm", "gnome-terminal-server")
  std::string class_name;      // second part of WM_CLASS ("XTerm", "Gnome-terminal")
  std::string title;           // _NET_WM_NAME, else WM_NAME
  bool operator==(const WindowInfo&) const = default;
};

class Foreground;

// The pid of the active window when a process other than `own_pid` owns it; nothing when no
// window is active, the owner is unknown (0), it is `own_pid`, or the query failed.
std::optional<std::uint32_t> foreground_other_pid(Foreground& foreground, std::uint32_t own_pid);

// Lower-case markers found in the WM_CLASS of terminal emulators ("xterm", "gnome-terminal",
// "konsole", "alacritty", "kitty", …). Short ones match the whole part only.
std::span<const std::string_view> terminal_class_markers();

// The marker that makes `window` a terminal (tested against both WM_CLASS parts, lower-cased),
// or nothing.
std::optional<std::string_view> terminal_marker(const WindowInfo& window);

// How a window was told a terminal: by a marker in its class, or by the executable its process
// runs (where the desktop names a window's process but lets the user choose its app id:
// `foot -a scratch` is still foot). `name` is the lower-cased class or the executable's file name.
struct TerminalMatch {
  enum class By { Class, Process };
  By by = By::Class;
  std::string name;
  bool operator==(const TerminalMatch&) const = default;
};
// By the class alone: the class (else the instance) lower-cased when it holds a marker.
std::optional<TerminalMatch> terminal_by_class(const WindowInfo& window);

// The keys that paste: Ctrl + "v" (the character, through the layout) for most windows, which
// read the CLIPBOARD; Shift + Insert for terminals, which read the primary selection with it
// (xterm and urxvt bind no other paste key; VTE terminals take it too).
struct PasteChord {
  std::vector<VirtualKey> modifiers;  // pressed in this order, released in reverse
  char32_t character = U'v';          // clicked through the layout when `key` is 0
  VirtualKey key = 0;                 // else this key is clicked
  bool operator==(const PasteChord&) const = default;
};
PasteChord paste_chord(bool terminal);
// The chord for a window (nothing: no foreground window, the ordinary chord).
PasteChord paste_chord_for(const std::optional<WindowInfo>& window);

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The active window; nothing when no window is active.
  virtual std::expected<std::optional<WindowInfo>, std::string> active_window() = 0;
  // The same facts for any top-level window; an error when it does not exist.
  virtual std::expected<WindowInfo, std::string> describe(WindowId window) = 0;
  // Asks the window manager to activate the window (without one: raises and focuses it).
  // The change may land a moment later; poll active_window() to see it.
  virtual std::expected<void, std::string> activate(WindowId window) = 0;
  // Where the top-level window stands on the screen, with the frame the window manager drew
  // around it (_NET_FRAME_EXTENTS where it sets them), in physical desktop pixels; an error
  // when the window does not exist.
  virtual std::expected<ScreenRect, std::string> frame_rect(WindowId window) = 0;
  // The pointer, in physical desktop pixels; nothing when it is on another screen.
  virtual std::expected<std::optional<ScreenPoint>, std::string> pointer_position() = 0;
  // The keys that paste into `window` (the active one, as active_window() answered it).
  virtual PasteChord paste_chord(const std::optional<WindowInfo>& window);
  // Whether `window` is a terminal, and how that was told (by default: its class).
  virtual std::optional<TerminalMatch> terminal(const WindowInfo& window);
};

}  // namespace pelzan::platform
