// The part of a synthesizer that sends the key codes of a keymap (XTest on X11, a virtual
// keyboard on Wayland): keys by their code, characters through the key that carries them with
// Shift added for the second level, and the book of what is held, so that a synthesizer can
// release it all when it is dropped. A back end says how to find a key and how to send one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/synthesizer.hpp"

namespace pelzan::platform::detail {

class KeycodeSynthesizer : public InputSynthesizer {
 public:
  std::expected<void, std::string> press(VirtualKey key) override;
  std::expected<void, std::string> release(VirtualKey key) override;
  std::expected<void, std::string> press_char(char32_t c) override;
  std::expected<void, std::string> release_char(char32_t c) override;

 protected:
  // Where a character's keysym sits: its key and its level (0 plain, 1 with Shift).
  struct Place {
    unsigned keycode = 0;
    unsigned level = 0;
  };
  virtual std::expected<unsigned, std::string> keycode_for(VirtualKey key) = 0;
  virtual std::expected<Place, std::string> place_for(std::uint32_t keysym) = 0;
  // Sends one key event; the book of held keys is kept here.
  virtual std::expected<void, std::string> send_key(unsigned keycode, bool down) = 0;

  // A key pressed or released, with the book kept.
  std::expected<void, std::string> key(unsigned keycode, bool down);
  // Releases every character and key still held (for the back end's destructor: a base
  // destructor cannot reach the back end any more).
  void release_all();
  const std::vector<unsigned>& held_keys() const { return keys_; }

 private:
  struct CharPress {
    char32_t c = 0;
    unsigned keycode = 0;
    bool added_shift = false;
  };
  bool shift_down();

  std::vector<unsigned> keys_;  // key codes pressed and not released, oldest first
  std::vector<CharPress> chars_;
};

}  // namespace pelzan::platform::detail
