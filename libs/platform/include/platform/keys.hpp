// Key identities. Keys are named by the Windows virtual-key numbers that the key-hook events
// and the front end use (`rawCode`), so the payloads stay the same on every platform; the
// tables here say how an X keysym becomes such a number and what each number is called.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelzan::platform {

// A Windows virtual-key number; 0 means "no such key".
using VirtualKey = std::uint32_t;

namespace vk {
inline constexpr VirtualKey Backspace = 0x08, Tab = 0x09, Clear = 0x0C, Enter = 0x0D;
// The side-less modifiers: pressing one presses its left key; a grab or a match with one
// stands for either side.
inline constexpr VirtualKey Shift = 0x10, Control = 0x11, Alt = 0x12;
inline constexpr VirtualKey Pause = 0x13, CapsLock = 0x14, Escape = 0x1B, Space = 0x20;
inline constexpr VirtualKey PageUp = 0x21, PageDown = 0x22, End = 0x23, Home = 0x24;
inline constexpr VirtualKey Left = 0x25, Up = 0x26, Right = 0x27, Down = 0x28;
inline constexpr VirtualKey PrintScreen = 0x2C, Insert = 0x2D, Delete = 0x2E;
inline constexpr VirtualKey LeftWindows = 0x5B, RightWindows = 0x5C, Menu = 0x5D;
inline constexpr VirtualKey Numpad0 = 0x60, NumpadMultiply = 0x6A, NumpadAdd = 0x6B, NumpadSeparator = 0x6C;
inline constexpr VirtualKey NumpadSubtract = 0x6D, NumpadDecimal = 0x6E, NumpadDivide = 0x6F;
inline constexpr VirtualKey F1 = 0x70;  // F1 … F24 are 0x70 … 0x87
inline constexpr VirtualKey NumLock = 0x90, ScrollLock = 0x91;
inline constexpr VirtualKey LeftShift = 0xA0, RightShift = 0xA1, LeftCtrl = 0xA2, RightCtrl = 0xA3;
inline constexpr VirtualKey LeftAlt = 0xA4, RightAlt = 0xA5;
inline constexpr VirtualKey Semicolon = 0xBA, Equal = 0xBB, Comma = 0xBC, Minus = 0xBD, Period = 0xBE;
inline constexpr VirtualKey Slash = 0xBF, Backquote = 0xC0, BracketLeft = 0xDB, Backslash = 0xDC;
inline constexpr VirtualKey BracketRight = 0xDD, Quote = 0xDE, IntlBackslash = 0xE2;

// "A" … "Z" (either case) and "0" … "9"; 0 for anything else.
constexpr VirtualKey letter(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<VirtualKey>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<VirtualKey>(c);
  return 0;
}
constexpr VirtualKey digit(char c) { return c >= '0' && c <= '9' ? static_cast<VirtualKey>(c) : 0; }
constexpr VirtualKey function(int n) { return n >= 1 && n <= 24 ? F1 + static_cast<VirtualKey>(n - 1) : 0; }
constexpr VirtualKey numpad(int n) { return n >= 0 && n <= 9 ? Numpad0 + static_cast<VirtualKey>(n) : 0; }
}  // namespace vk

// One row of the name table.
struct KeyName {
  VirtualKey key;
  std::string_view name;
};

// The names the key-hook events report: "KeyA" … "KeyZ", "Digit0" … "Digit9", "F1" … "F12",
// "Numpad0" … "Numpad9", the editing and arrow keys, the eight side-specific modifiers
// ("LeftCtrl", "RightWindows", …), the numpad operators, the locks and the punctuation keys.
std::span<const KeyName> key_name_table();

// The name of `key`, or "Unknown" for a number outside the table (the numpad's Enter shares
// 0x0D with Enter and is "Enter").
std::string_view key_name(VirtualKey key);

// The number of a name of the table (exact, case-sensitive); nothing for "Unknown" and
// other texts.
std::optional<VirtualKey> key_from_name(std::string_view name);

// True for the eight side-specific modifier keys ("LeftAlt", "RightAlt", "LeftCtrl",
// "RightCtrl", "LeftShift", "RightShift", "LeftWindows", "RightWindows").
bool is_modifier_key(VirtualKey key);

// The two side keys of a side-less modifier (Shift, Control, Alt); nothing for other keys.
std::optional<std::pair<VirtualKey, VirtualKey>> sides_of(VirtualKey key);

// True when a rule naming `rule` covers the key `actual`: the same number, or a side-less
// modifier and one of its sides.
bool key_matches(VirtualKey rule, VirtualKey actual);

// One row of the keysym table: an X keysym and the key it stands for.
struct KeysymKey {
  std::uint32_t keysym;
  VirtualKey key;
};

// Every keysym the platform knows a key for. Where several keysyms share a key, the first
// listed is the one used to press that key.
std::span<const KeysymKey> keysym_table();

// The key of an X key, from the keysyms at its first two shift levels (group 1). Letters
// count in either case; the numeric keypad counts as its digit keys (as with Num Lock on),
// so keypad 7 is "Numpad7" whatever the lock says. 0 when the key has no number.
VirtualKey key_from_keysyms(std::uint32_t level0, std::uint32_t level1 = 0);

// The keysym used to press `key` (a side-less modifier presses its left side); nothing when
// the key has no keysym.
std::optional<std::uint32_t> keysym_for_key(VirtualKey key);

// The keysym that types the character `c` (Latin-1 directly, other characters as Unicode
// keysyms, "\n" as Return, "\t" as Tab, "\b" as BackSpace).
std::uint32_t keysym_for_char(char32_t c);

// The Linux input event code (linux/input-event-codes.h, "evdev") of the key at `key`'s place on
// a standard PC keyboard (a side-less modifier: its left side); nothing for a key without one.
// A desktop that takes key codes (a virtual keyboard, the desktop portal) maps them through its
// own layout, so letters there land where the layout puts them.
std::optional<std::uint32_t> evdev_code_for_key(VirtualKey key);

// For test output and error texts: the table name, or the side-less modifier's word
// ("Shift", "Ctrl", "Alt"), or "0x.." for other numbers.
std::string describe_key(VirtualKey key);

}  // namespace pelzan::platform
