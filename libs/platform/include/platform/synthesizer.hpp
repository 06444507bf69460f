// Simulated input: key presses by key identity, characters through the keyboard layout,
// typed text and mouse buttons (on X11 through XTest). Every call has happened at the
// display when it returns. A synthesizer releases, when it is dropped, every key and button
// it pressed and did not release.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keys.hpp"

namespace pelzan::platform {

enum class MouseButton : std::uint8_t { Left = 1, Middle = 2, Right = 3 };

class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;

  // A key by its number; a side-less modifier presses its left side.
  virtual std::expected<void, std::string> press(VirtualKey key) = 0;
  virtual std::expected<void, std::string> release(VirtualKey key) = 0;
  std::expected<void, std::string> click(VirtualKey key);  // press, then release

  // The key that types `c` in the current layout (Shift added where the character needs it;
  // a character the layout lacks is typed through a spare key mapped for the moment). With
  // Ctrl held, click_char(U'v') is the paste chord of the layout in use.
  virtual std::expected<void, std::string> press_char(char32_t c) = 0;
  virtual std::expected<void, std::string> release_char(char32_t c) = 0;
  std::expected<void, std::string> click_char(char32_t c);

  // Types the UTF-8 text character by character ("\n" as Enter, "\t" as Tab); by default each
  // character is clicked through the layout.
  virtual std::expected<void, std::string> type_text(std::string_view text);

  // The pointer, in physical desktop pixels.
  virtual std::expected<void, std::string> move_pointer(int x, int y) = 0;
  virtual std::expected<void, std::string> press_button(MouseButton button) = 0;
  virtual std::expected<void, std::string> release_button(MouseButton button) = 0;
  std::expected<void, std::string> click_button(MouseButton button);
};

// Makes a synthesizer (on X11 each has a connection of its own).
class SynthesizerFactory {
 public:
  virtual ~SynthesizerFactory() = default;
  virtual std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() = 0;
};

}  // namespace pelzan::platform
