// The keyboard map of a connection: which X keycode is which key.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/keys.hpp"

namespace pelzan::platform::x11 {

class Keymap {
 public:
  void load(Display* dpy);
  VirtualKey key_of(unsigned keycode) const;
  // The keycodes that are `key` (both sides for a side-less modifier).
  std::vector<unsigned> keycodes_of(VirtualKey key) const;
  // The keycodes with symbols whose key the name table calls "Unknown".
  std::vector<unsigned> unnamed_keycodes() const;
  struct Place {
    unsigned keycode;
    int level;  // 0 plain, 1 with Shift
  };
  // Where `keysym` is on the first group, plain level first.
  std::optional<Place> find(KeySym keysym) const;
  // A keycode without any symbol (the highest such), to borrow for a missing character.
  std::optional<unsigned> spare() const;
  int min_keycode() const { return min_; }
  int max_keycode() const { return max_; }

 private:
  KeySym sym(unsigned keycode, int column) const;
  int min_ = 8, max_ = 7, per_ = 0;
  std::vector<KeySym> syms_;
};

}  // namespace pelzan::platform::x11
