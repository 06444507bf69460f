// Taking key presses away from the application in front (on X11 a passive grab, XGrabKey,
// of the combination on the root window, with the Num Lock and Caps Lock variants). While a
// grabbed key is pressed the keyboard waits for the handler: it answers whether the press is
// swallowed or handed on to the application as if nothing had grabbed it. Releases are never
// taken: the release of a swallowed press still reaches the application, and keys pressed
// while it is held go where they would. Dropping the grab handle ends the grab.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keys.hpp"

namespace pelzan::platform {

// Side-less modifier bits of a grab.
enum Modifier : std::uint8_t { ModShift = 1, ModCtrl = 2, ModAlt = 4, ModSuper = 8 };
using Modifiers = std::uint8_t;

struct KeyCombo {
  VirtualKey key = 0;              // a side-less modifier grabs both its sides
  bool every_unnamed_key = false;  // instead of `key`: every key the name table calls "Unknown"
  std::optional<Modifiers> modifiers;  // nothing: the key with any modifiers at all
  bool operator==(const KeyCombo&) const = default;
};

struct GrabbedKey {
  VirtualKey key = 0;
  std::uint32_t native_code = 0;    // the X keycode
  Modifiers modifiers = 0;          // the side-less modifiers in effect
  std::vector<VirtualKey> held;     // side-specific modifier keys down at the press
  std::uint32_t time_ms = 0;
};

enum class GrabVerdict : std::uint8_t { Swallow, PassOn };

// Runs on the grab thread while the keyboard waits: keep it short, do not throw.
using GrabHandler = std::function<GrabVerdict(const GrabbedKey&)>;

class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  virtual const KeyCombo& combo() const = 0;
};

class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // An error when the key does not exist on this keyboard or another application holds the
  // combination. Several grabs of the same key all see its presses; a press is swallowed when
  // any of them says so.
  [[nodiscard]] virtual std::expected<std::unique_ptr<KeyGrab>, std::string> grab(const KeyCombo& combo,
                                                                                 GrabHandler handler) = 0;
};

}  // namespace pelzan::platform
