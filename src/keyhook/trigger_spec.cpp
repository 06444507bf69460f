#include "keyhook/trigger_spec.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace pelzan::keyhook {
namespace {

// Decodes one UTF-8 character at `i` (advancing it); malformed bytes read as themselves.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cont & 0xC0) != 0x80) {
      i += 1;
      return b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_unicode_space(decode_at(s, next))) break;
    start = next;
  }
  // Trailing: find the last non-space character by walking forward once.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    std::size_t next = i;
    char32_t c = decode_at(s, next);
    if (!is_unicode_space(c)) end = next;
    i = next;
  }
  return s.substr(start, end - start);
}

constexpr std::pair<std::string_view, std::string_view> kModifierWords[] = {
    {"ctrl", "Ctrl"},   {"leftctrl", "LeftCtrl"},   {"rightctrl", "RightCtrl"},
    {"alt", "Alt"},     {"leftalt", "LeftAlt"},     {"rightalt", "RightAlt"},
    {"shift", "Shift"}, {"leftshift", "LeftShift"}, {"rightshift", "RightShift"},
    {"win", "Windows"}, {"leftwin", "LeftWindows"}, {"rightwin", "RightWindows"},
};

constexpr std::pair<char, std::string_view> kPunctuation[] = {
    {'.', "Period"},    {'/', "Slash"},         {',', "Comma"},        {';', "Semicolon"},
    {'=', "Equal"},     {'-', "Minus"},         {'`', "Backquote"},    {'[', "BracketLeft"},
    {']', "BracketRight"}, {'\\', "Backslash"}, {'\'', "Quote"},
};

// Lower-cases for the comparison with the modifier words. ASCII lower-casing gives the same
// matches as full Unicode lower-casing here: the only non-ASCII characters whose lower case
// is ASCII are the Kelvin sign (to "k", in no word) and the dotted capital I (to "i" plus a
// combining dot, never an ASCII word).
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct ModifierInfo {
  std::string_view name;
  char klass;  // 'C'ontrol, 'A'lt, 'S'hift, 'M'eta
};
constexpr std::array<ModifierInfo, 8> kCustomModifiers = {{
    {"ControlLeft", 'C'}, {"ControlRight", 'C'}, {"AltLeft", 'A'}, {"AltRight", 'A'},
    {"ShiftLeft", 'S'},   {"ShiftRight", 'S'},   {"MetaLeft", 'M'}, {"MetaRight", 'M'},
}};

struct MainKey {
  std::string_view name;
  std::uint16_t code;
};
// Main keys of a custom trigger with their macOS virtual key codes.
constexpr MainKey kMainKeys[] = {
    {"KeyA", 0x00}, {"KeyS", 0x01}, {"KeyD", 0x02}, {"KeyF", 0x03}, {"KeyH", 0x04}, {"KeyG", 0x05},
    {"KeyZ", 0x06}, {"KeyX", 0x07}, {"KeyC", 0x08}, {"KeyV", 0x09}, {"KeyB", 0x0B}, {"KeyQ", 0x0C},
    {"KeyW", 0x0D}, {"KeyE", 0x0E}, {"KeyR", 0x0F}, {"KeyY", 0x10}, {"KeyT", 0x11}, {"KeyO", 0x1F},
    {"KeyU", 0x20}, {"KeyI", 0x22}, {"KeyP", 0x23}, {"KeyL", 0x25}, {"KeyJ", 0x26}, {"KeyK", 0x28},
    {"KeyN", 0x2D}, {"KeyM", 0x2E},
    {"Digit1", 0x12}, {"Digit2", 0x13}, {"Digit3", 0x14}, {"Digit4", 0x15}, {"Digit6", 0x16},
    {"Digit5", 0x17}, {"Digit9", 0x19}, {"Digit7", 0x1A}, {"Digit8", 0x1C}, {"Digit0", 0x1D},
    {"F1", 0x7A}, {"F2", 0x78}, {"F3", 0x63}, {"F4", 0x76}, {"F5", 0x60}, {"F6", 0x61}, {"F7", 0x62},
    {"F8", 0x64}, {"F9", 0x65}, {"F10", 0x6D}, {"F11", 0x67}, {"F12", 0x6F}, {"F13", 0x69},
    {"F14", 0x6B}, {"F15", 0x71}, {"F16", 0x6A}, {"F17", 0x40}, {"F18", 0x4F}, {"F19", 0x50},
    {"F20", 0x5A},
    {"Numpad0", 0x52}, {"Numpad1", 0x53}, {"Numpad2", 0x54}, {"Numpad3", 0x55}, {"Numpad4", 0x56},
    {"Numpad5", 0x57}, {"Numpad6", 0x58}, {"Numpad7", 0x59}, {"Numpad8", 0x5B}, {"Numpad9", 0x5C},
    {"IntlBackslash", 0x0A}, {"Equal", 0x18}, {"Minus", 0x1B}, {"BracketRight", 0x1E},
    {"BracketLeft", 0x21}, {"Enter", 0x24}, {"Quote", 0x27}, {"Semicolon", 0x29}, {"Backslash", 0x2A},
    {"Comma", 0x2B}, {"Slash", 0x2C}, {"Period", 0x2F}, {"Tab", 0x30}, {"Space", 0x31},
    {"Backquote", 0x32}, {"Backspace", 0x33}, {"Escape", 0x35}, {"CapsLock", 0x39},
    {"NumpadDecimal", 0x41}, {"NumpadMultiply", 0x43}, {"NumpadAdd", 0x45}, {"NumLock", 0x47},
    {"NumpadDivide", 0x4B}, {"NumpadEnter", 0x4C}, {"NumpadSubtract", 0x4E}, {"NumpadEqual", 0x51},
    {"IntlYen", 0x5D}, {"IntlRo", 0x5E}, {"NumpadComma", 0x5F}, {"ContextMenu", 0x6E},
    {"Insert", 0x72}, {"Home", 0x73}, {"PageUp", 0x74}, {"Delete", 0x75}, {"End", 0x77},
    {"PageDown", 0x79}, {"ArrowLeft", 0x7B}, {"ArrowRight", 0x7C}, {"ArrowDown", 0x7D},
    {"ArrowUp", 0x7E},
};
static_assert(std::size(kMainKeys) == 106);

bool is_function_key(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return false;
  int n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return name[1] != '0' && n >= 1 && n <= 20;
}

}  // namespace

std::string normalize_key_token(std::string_view part) {
  const std::string lower = ascii_lower(part);
  for (const auto& [word, name] : kModifierWords)
    if (lower == word) return std::string(name);
  if (part.size() == 1 && static_cast<unsigned char>(part[0]) < 0x80) {
    const char c = part[0];
    for (const auto& [p, name] : kPunctuation)
      if (c == p) return std::string(name);
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
  }
  return std::string(part);
}

std::vector<std::string> parse_shortcut_spec(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t plus = text.find('+', from);
    const std::string_view part = text.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from);
    out.push_back(normalize_key_token(trim_unicode(part)));
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  return out;
}

std::string_view custom_modifier_name(std::uint8_t index) {
  return index < kCustomModifiers.size() ? kCustomModifiers[index].name : std::string_view{};
}

std::optional<CustomTrigger> parse_custom_trigger(const std::vector<std::string>& names) {
  CustomTrigger t;
  for (const auto& e : names) {
    auto mod = std::find_if(kCustomModifiers.begin(), kCustomModifiers.end(),
                            [&](const ModifierInfo& m) { return m.name == e; });
    if (mod != kCustomModifiers.end()) {
      const auto index = static_cast<std::uint8_t>(mod - kCustomModifiers.begin());
      if (std::find(t.modifiers.begin(), t.modifiers.end(), index) == t.modifiers.end()) t.modifiers.push_back(index);
      continue;
    }
    auto key = std::find_if(std::begin(kMainKeys), std::end(kMainKeys), [&](const MainKey& k) { return k.name == e; });
    if (key == std::end(kMainKeys)) return std::nullopt;
    if (!t.key) {
      t.key = std::string(key->name);
      t.key_code = key->code;
    } else if (*t.key != e) {
      return std::nullopt;
    }
  }
  std::sort(t.modifiers.begin(), t.modifiers.end());
  if (t.modifiers.empty() && !t.key) return std::nullopt;
  if (!t.key) return t;
  const std::string& k = *t.key;
  if (k == "Escape" || k == "CapsLock") return std::nullopt;

  bool control = false, alt = false, shift = false, meta = false;
  for (auto i : t.modifiers) {
    switch (kCustomModifiers[i].klass) {
      case 'C': control = true; break;
      case 'A': alt = true; break;
      case 'S': shift = true; break;
      default: meta = true; break;
    }
  }
  if (!control && !alt && !meta && !is_function_key(k)) return std::nullopt;

  const bool only_meta = meta && !control && !alt && !shift;
  const bool only_control = control && !meta && !alt && !shift;
  const bool meta_shift = meta && shift && !control && !alt;
  const bool meta_control = meta && control && !alt && !shift;
  if (only_meta && (k == "KeyQ" || k == "KeyW" || k == "Tab" || k == "Space")) return std::nullopt;
  if (only_control && k == "Space") return std::nullopt;
  if (meta_shift && (k == "Digit3" || k == "Digit4" || k == "Digit5")) return std::nullopt;
  if (meta_control && k == "KeyQ") return std::nullopt;
  return t;
}

std::vector<std::string> custom_trigger_key_names(const CustomTrigger& trigger) {
  std::vector<std::string> out;
  for (auto i : trigger.modifiers) out.emplace_back(custom_modifier_name(i));
  if (trigger.key) out.push_back(*trigger.key);
  return out;
}

}  // namespace pelzan::keyhook
