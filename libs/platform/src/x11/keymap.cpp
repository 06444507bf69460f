#include "x11/keymap.hpp"

namespace pelzan::platform::x11 {

void Keymap::load(Display* dpy) {
  XDisplayKeycodes(dpy, &min_, &max_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_), max_ - min_ + 1, &per);
  syms_.clear();
  per_ = 0;
  if (syms) {
    per_ = per;
    syms_.assign(syms, syms + static_cast<std::size_t>(max_ - min_ + 1) * static_cast<std::size_t>(per));
    XFree(syms);
  }
}

KeySym Keymap::sym(unsigned keycode, int column) const {
  if (static_cast<int>(keycode) < min_ || static_cast<int>(keycode) > max_ || column >= per_) return NoSymbol;
  return syms_[static_cast<std::size_t>(static_cast<int>(keycode) - min_) * static_cast<std::size_t>(per_) +
               static_cast<std::size_t>(column)];
}

VirtualKey Keymap::key_of(unsigned keycode) const {
  return key_from_keysyms(static_cast<std::uint32_t>(sym(keycode, 0)), static_cast<std::uint32_t>(sym(keycode, 1)));
}

std::vector<unsigned> Keymap::keycodes_of(VirtualKey key) const {
  std::vector<unsigned> out;
  for (int kc = min_; kc <= max_; ++kc) {
    VirtualKey k = key_of(static_cast<unsigned>(kc));
    if (k != 0 && key_matches(key, k)) out.push_back(static_cast<unsigned>(kc));
  }
  return out;
}

std::vector<unsigned> Keymap::unnamed_keycodes() const {
  std::vector<unsigned> out;
  for (int kc = min_; kc <= max_; ++kc) {
    bool has_symbol = false;
    for (int c = 0; c < per_; ++c) has_symbol = has_symbol || sym(static_cast<unsigned>(kc), c) != NoSymbol;
    if (has_symbol && key_name(key_of(static_cast<unsigned>(kc))) == "Unknown") out.push_back(static_cast<unsigned>(kc));
  }
  return out;
}

std::optional<Keymap::Place> Keymap::find(KeySym keysym) const {
  for (int level = 0; level < 2; ++level)
    for (int kc = min_; kc <= max_; ++kc)
      if (sym(static_cast<unsigned>(kc), level) == keysym) return Place{static_cast<unsigned>(kc), level};
  return std::nullopt;
}

std::optional<unsigned> Keymap::spare() const {
  for (int kc = max_; kc >= min_; --kc) {
    bool empty = true;
    for (int c = 0; c < per_ && empty; ++c) empty = sym(static_cast<unsigned>(kc), c) == NoSymbol;
    if (empty) return static_cast<unsigned>(kc);
  }
  return std::nullopt;
}

}  // namespace pelzan::platform::x11
