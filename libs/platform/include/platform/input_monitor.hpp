// Watching the whole desktop's keyboard and mouse without taking anything away from the
// application in front (on X11: XInput2 raw events on the root window). Events that were
// simulated (XTest, or the fake back end's synthesizer) are marked `injected`; the keys this
// program sent itself through its synthesizers (on X11, the desktop portal or the virtual
// keyboard alike) are marked `own` besides.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/keys.hpp"

namespace pelzan::platform {

enum class InputKind : std::uint8_t {
  KeyDown,
  KeyUp,
  ButtonDown,     // buttons 1 left, 2 middle, 3 right, 8 and 9 the side buttons
  ButtonUp,
  Wheel,          // one step of a wheel (the press of X buttons 4 to 7)
  Motion,
};

struct InputEvent {
  InputKind kind = InputKind::Motion;
  VirtualKey key = 0;             // keys: the key's number (0 when it has none)
  std::uint32_t native_code = 0;  // keys: the X keycode; buttons: the button number
  int wheel_dx = 0, wheel_dy = 0; // wheel: -1 or 1 (dy 1 is towards the user)
  int x = 0, y = 0;               // buttons, wheel and motion: the pointer, physical pixels
  std::uint32_t time_ms = 0;      // the display server's time stamp
  bool repeat = false;            // a key press repeated by a held key
  bool injected = false;          // simulated input
  bool own = false;               // keys: sent by this program's own synthesizer
  // When the event happened on the steady clock, as the back end knows it: for a press that a
  // back end can only tell later (sway's key repeat), the time of the press itself. The epoch
  // (the default) means not known: the receiver takes the time it got the event.
  std::chrono::steady_clock::time_point at{};
  bool operator==(const InputEvent&) const = default;
};

// What a watch wants to see; motion costs a pointer query per event on X11, so ask for it
// only when needed.
struct InputMask {
  bool keys = true;
  bool buttons = true;
  bool motion = false;
};

using InputCallback = std::function<void(const InputEvent&)>;

// Dropping the watch stops its thread (and waits for it, unless dropped on that thread).
class InputWatch {
 public:
  virtual ~InputWatch() = default;
};

class InputSource {
 public:
  virtual ~InputSource() = default;
  // Starts a watch; `callback` runs on the watch's own thread (the fake calls it on the thread
  // that injects the event), must return quickly and must not throw.
  [[nodiscard]] virtual std::expected<std::unique_ptr<InputWatch>, std::string> watch(InputMask mask,
                                                                                      InputCallback callback) = 0;
};

// The double-click limits the gesture rules compare with.
struct PointerMetrics {
  std::uint32_t double_click_ms = 500;
  int double_click_dx = 4;
  int double_click_dy = 4;
};

}  // namespace pelzan::platform
