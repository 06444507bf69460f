#include "platform/keys.hpp"

#include <linux/input-event-codes.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <fmt/format.h>

namespace pelzan::platform {
namespace {

constexpr KeyName kFixedNames[] = {
    {0x08, "Backspace"},      {0x09, "Tab"},           {0x0D, "Enter"},          {0x13, "Pause"},
    {0x14, "CapsLock"},       {0x1B, "Escape"},        {0x20, "Space"},          {0x21, "PageUp"},
    {0x22, "PageDown"},       {0x23, "End"},           {0x24, "Home"},           {0x25, "ArrowLeft"},
    {0x26, "ArrowUp"},        {0x27, "ArrowRight"},    {0x28, "ArrowDown"},      {0x2C, "PrintScreen"},
    {0x2D, "Insert"},         {0x2E, "Delete"},        {0x5B, "LeftWindows"},    {0x5C, "RightWindows"},
    {0x6A, "NumpadMultiply"}, {0x6B, "NumpadAdd"},     {0x6D, "NumpadSubtract"}, {0x6E, "NumpadDecimal"},
    {0x6F, "NumpadDivide"},   {0x90, "NumLock"},       {0x91, "ScrollLock"},     {0xA0, "LeftShift"},
    {0xA1, "RightShift"},     {0xA2, "LeftCtrl"},      {0xA3, "RightCtrl"},      {0xA4, "LeftAlt"},
    {0xA5, "RightAlt"},       {0xBA, "Semicolon"},     {0xBB, "Equal"},          {0xBC, "Comma"},
    {0xBD, "Minus"},          {0xBE, "Period"},        {0xBF, "Slash"},          {0xC0, "Backquote"},
    {0xDB, "BracketLeft"},    {0xDC, "Backslash"},     {0xDD, "BracketRight"},   {0xDE, "Quote"},
    {0xE2, "IntlBackslash"},
};

constexpr std::string_view kLetterNames[26] = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::string_view kDigitNames[10] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                              "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
constexpr std::string_view kFunctionNames[12] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                 "F7", "F8", "F9", "F10", "F11", "F12"};
constexpr std::string_view kNumpadNames[10] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                               "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};

constexpr std::size_t kNameCount = 26 + 10 + 12 + 10 + std::size(kFixedNames);

std::array<KeyName, kNameCount> build_name_table() {
  std::array<KeyName, kNameCount> t{};
  std::size_t i = 0;
  for (int c = 0; c < 26; ++c) t[i++] = {static_cast<VirtualKey>('A' + c), kLetterNames[c]};
  for (int d = 0; d < 10; ++d) t[i++] = {static_cast<VirtualKey>('0' + d), kDigitNames[d]};
  for (int f = 0; f < 12; ++f) t[i++] = {vk::F1 + static_cast<VirtualKey>(f), kFunctionNames[f]};
  for (int n = 0; n < 10; ++n) t[i++] = {vk::Numpad0 + static_cast<VirtualKey>(n), kNumpadNames[n]};
  for (const auto& k : kFixedNames) t[i++] = k;
  return t;
}

const auto kNameTable = build_name_table();

// Keysym → key. The first row of a key is the keysym that presses it.
constexpr KeysymKey kFixedKeysyms[] = {
    {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x09}, {XK_Clear, 0x0C}, {XK_KP_Begin, 0x0C},
    {XK_Return, 0x0D}, {XK_KP_Enter, 0x0D}, {XK_Pause, 0x13}, {XK_Caps_Lock, 0x14}, {XK_Escape, 0x1B},
    {XK_space, 0x20}, {XK_Prior, 0x21}, {XK_KP_Prior, 0x21}, {XK_Next, 0x22}, {XK_KP_Next, 0x22},
    {XK_End, 0x23}, {XK_KP_End, 0x23}, {XK_Home, 0x24}, {XK_KP_Home, 0x24}, {XK_Left, 0x25},
    {XK_KP_Left, 0x25}, {XK_Up, 0x26}, {XK_KP_Up, 0x26}, {XK_Right, 0x27}, {XK_KP_Right, 0x27},
    {XK_Down, 0x28}, {XK_KP_Down, 0x28}, {XK_Select, 0x29}, {XK_Execute, 0x2B}, {XK_Print, 0x2C},
    {XK_Sys_Req, 0x2C}, {XK_Insert, 0x2D}, {XK_KP_Insert, 0x2D}, {XK_Delete, 0x2E}, {XK_KP_Delete, 0x2E},
    {XK_Help, 0x2F}, {XK_Super_L, 0x5B}, {XK_Super_R, 0x5C}, {XK_Menu, 0x5D}, {XF86XK_Sleep, 0x5F},
    {XK_KP_Multiply, 0x6A}, {XK_KP_Add, 0x6B}, {XK_KP_Separator, 0x6C}, {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E}, {XK_KP_Divide, 0x6F}, {XK_Num_Lock, 0x90}, {XK_Scroll_Lock, 0x91},
    {XK_Shift_L, 0xA0}, {XK_Shift_R, 0xA1}, {XK_Control_L, 0xA2}, {XK_Control_R, 0xA3}, {XK_Alt_L, 0xA4},
    {XK_Meta_L, 0xA4}, {XK_Alt_R, 0xA5}, {XK_Meta_R, 0xA5}, {XK_ISO_Level3_Shift, 0xA5},
    {XF86XK_Back, 0xA6}, {XF86XK_Forward, 0xA7}, {XF86XK_Reload, 0xA8}, {XF86XK_Stop, 0xA9},
    {XF86XK_Search, 0xAA}, {XF86XK_Favorites, 0xAB}, {XF86XK_HomePage, 0xAC}, {XF86XK_AudioMute, 0xAD},
    {XF86XK_AudioLowerVolume, 0xAE}, {XF86XK_AudioRaiseVolume, 0xAF}, {XF86XK_AudioNext, 0xB0},
    {XF86XK_AudioPrev, 0xB1}, {XF86XK_AudioStop, 0xB2}, {XF86XK_AudioPlay, 0xB3}, {XF86XK_Mail, 0xB4},
    {XF86XK_AudioMedia, 0xB5}, {XF86XK_MyComputer, 0xB6}, {XF86XK_Calculator, 0xB7},
    {XK_semicolon, 0xBA}, {XK_equal, 0xBB}, {XK_comma, 0xBC}, {XK_minus, 0xBD}, {XK_period, 0xBE},
    {XK_slash, 0xBF}, {XK_grave, 0xC0}, {XK_bracketleft, 0xDB}, {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD}, {XK_apostrophe, 0xDE}, {XK_less, 0xE2},
};

constexpr std::size_t kKeysymCount = 26 * 2 + 10 + 24 + 10 + std::size(kFixedKeysyms);

std::array<KeysymKey, kKeysymCount> build_keysym_table() {
  std::array<KeysymKey, kKeysymCount> t{};
  std::size_t i = 0;
  for (std::uint32_t c = 0; c < 26; ++c) t[i++] = {XK_a + c, 'A' + c};
  for (std::uint32_t c = 0; c < 26; ++c) t[i++] = {XK_A + c, 'A' + c};
  for (std::uint32_t d = 0; d < 10; ++d) t[i++] = {XK_0 + d, '0' + d};
  for (std::uint32_t f = 0; f < 24; ++f) t[i++] = {XK_F1 + f, vk::F1 + f};
  for (std::uint32_t n = 0; n < 10; ++n) t[i++] = {XK_KP_0 + n, vk::Numpad0 + n};
  for (const auto& k : kFixedKeysyms) t[i++] = k;
  return t;
}

const auto kKeysymTable = build_keysym_table();

VirtualKey lookup_keysym(std::uint32_t keysym) {
  if (keysym == 0) return 0;
  for (const auto& row : kKeysymTable)
    if (row.keysym == keysym) return row.key;
  return 0;
}

bool is_keypad_keysym(std::uint32_t ks) { return ks >= XK_KP_Space && ks <= XK_KP_Equal; }

bool is_keypad_digit(std::uint32_t ks) {
  return (ks >= XK_KP_0 && ks <= XK_KP_9) || ks == XK_KP_Decimal || ks == XK_KP_Separator;
}

}  // namespace

std::span<const KeyName> key_name_table() { return kNameTable; }

std::string_view key_name(VirtualKey key) {
  for (const auto& row : kNameTable)
    if (row.key == key) return row.name;
  return "Unknown";
}

std::optional<VirtualKey> key_from_name(std::string_view name) {
  for (const auto& row : kNameTable)
    if (row.name == name) return row.key;
  return std::nullopt;
}

bool is_modifier_key(VirtualKey key) {
  return key == vk::LeftWindows || key == vk::RightWindows || (key >= vk::LeftShift && key <= vk::RightAlt);
}

std::optional<std::pair<VirtualKey, VirtualKey>> sides_of(VirtualKey key) {
  switch (key) {
    case vk::Shift: return std::pair{vk::LeftShift, vk::RightShift};
    case vk::Control: return std::pair{vk::LeftCtrl, vk::RightCtrl};
    case vk::Alt: return std::pair{vk::LeftAlt, vk::RightAlt};
    default: return std::nullopt;
  }
}

bool key_matches(VirtualKey rule, VirtualKey actual) {
  if (rule == actual) return true;
  auto sides = sides_of(rule);
  return sides && (sides->first == actual || sides->second == actual);
}

std::span<const KeysymKey> keysym_table() { return kKeysymTable; }

VirtualKey key_from_keysyms(std::uint32_t level0, std::uint32_t level1) {
  if (is_keypad_keysym(level0) && is_keypad_digit(level1)) return lookup_keysym(level1);
  return lookup_keysym(level0);
}

std::optional<std::uint32_t> keysym_for_key(VirtualKey key) {
  if (auto sides = sides_of(key)) key = sides->first;
  if (key == 0) return std::nullopt;
  for (const auto& row : kKeysymTable)
    if (row.key == key) return row.keysym;
  return std::nullopt;
}

std::uint32_t keysym_for_char(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

std::optional<std::uint32_t> evdev_code_for_key(VirtualKey key) {
  // Letters by keyboard row, digits 1 … 9 then 0.
  constexpr std::string_view kRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  constexpr std::uint32_t kRowStart[] = {KEY_Q, KEY_A, KEY_Z};
  if (key >= 'A' && key <= 'Z') {
    for (std::size_t row = 0; row < std::size(kRows); ++row)
      if (auto at = kRows[row].find(static_cast<char>(key)); at != std::string_view::npos)
        return kRowStart[row] + static_cast<std::uint32_t>(at);
  }
  if (key >= '1' && key <= '9') return KEY_1 + (key - '1');
  if (key == '0') return KEY_0;
  if (key >= vk::F1 && key < vk::F1 + 10) return KEY_F1 + (key - vk::F1);
  if (key == vk::F1 + 10) return KEY_F11;
  if (key == vk::F1 + 11) return KEY_F12;
  if (key >= vk::F1 + 12 && key < vk::F1 + 24) return KEY_F13 + (key - vk::F1 - 12);
  if (key >= vk::Numpad0 && key <= vk::Numpad0 + 9) {
    constexpr std::uint32_t kPad[] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                      KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    return kPad[key - vk::Numpad0];
  }
  static constexpr std::pair<VirtualKey, std::uint32_t> kFixed[] = {
      {vk::Backspace, KEY_BACKSPACE}, {vk::Tab, KEY_TAB},           {vk::Enter, KEY_ENTER},
      {vk::Shift, KEY_LEFTSHIFT},     {vk::Control, KEY_LEFTCTRL},  {vk::Alt, KEY_LEFTALT},
      {vk::Pause, KEY_PAUSE},         {vk::CapsLock, KEY_CAPSLOCK}, {vk::Escape, KEY_ESC},
      {vk::Space, KEY_SPACE},         {vk::PageUp, KEY_PAGEUP},     {vk::PageDown, KEY_PAGEDOWN},
      {vk::End, KEY_END},             {vk::Home, KEY_HOME},         {vk::Left, KEY_LEFT},
      {vk::Up, KEY_UP},               {vk::Right, KEY_RIGHT},       {vk::Down, KEY_DOWN},
      {vk::PrintScreen, KEY_SYSRQ},   {vk::Insert, KEY_INSERT},     {vk::Delete, KEY_DELETE},
      {vk::LeftWindows, KEY_LEFTMETA}, {vk::RightWindows, KEY_RIGHTMETA}, {vk::Menu, KEY_COMPOSE},
      {vk::NumpadMultiply, KEY_KPASTERISK}, {vk::NumpadAdd, KEY_KPPLUS}, {vk::NumpadSubtract, KEY_KPMINUS},
      {vk::NumpadDecimal, KEY_KPDOT}, {vk::NumpadDivide, KEY_KPSLASH}, {vk::NumLock, KEY_NUMLOCK},
      {vk::ScrollLock, KEY_SCROLLLOCK}, {vk::LeftShift, KEY_LEFTSHIFT}, {vk::RightShift, KEY_RIGHTSHIFT},
      {vk::LeftCtrl, KEY_LEFTCTRL},   {vk::RightCtrl, KEY_RIGHTCTRL}, {vk::LeftAlt, KEY_LEFTALT},
      {vk::RightAlt, KEY_RIGHTALT},   {vk::Semicolon, KEY_SEMICOLON}, {vk::Equal, KEY_EQUAL},
      {vk::Comma, KEY_COMMA},         {vk::Minus, KEY_MINUS},       {vk::Period, KEY_DOT},
      {vk::Slash, KEY_SLASH},         {vk::Backquote, KEY_GRAVE},   {vk::BracketLeft, KEY_LEFTBRACE},
      {vk::Backslash, KEY_BACKSLASH}, {vk::BracketRight, KEY_RIGHTBRACE}, {vk::Quote, KEY_APOSTROPHE},
      {vk::IntlBackslash, KEY_102ND},
  };
  for (const auto& [k, code] : kFixed)
    if (k == key) return code;
  return std::nullopt;
}

std::string describe_key(VirtualKey key) {
  switch (key) {
    case vk::Shift: return "Shift";
    case vk::Control: return "Ctrl";
    case vk::Alt: return "Alt";
    default: break;
  }
  auto name = key_name(key);
  if (name != "Unknown") return std::string(name);
  return fmt::format("0x{:02X}", key);
}

}  // namespace pelzan::platform
