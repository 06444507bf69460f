// The two small key languages of the key hook: shortcut texts of the block rule
// ("ctrl+shift+k" → ["Ctrl", "Shift", "KeyK"], names of the grab's vocabulary) and the custom
// hold trigger of the preferences (["ControlLeft", "KeyK"], names of the W3C key codes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::keyhook {

// Splits at every "+", trims Unicode white space and names each part. Never fails.
std::vector<std::string> parse_shortcut_spec(std::string_view text);

// One part of a shortcut text as a key name: a modifier word ("ctrl" → "Ctrl", any case),
// a single punctuation character, digit or letter ("." → "Period", "7" → "Digit7",
// "k" → "KeyK"); anything else unchanged.
std::string normalize_key_token(std::string_view part);

// An accepted custom trigger.
struct CustomTrigger {
  std::vector<std::uint8_t> modifiers;  // indices 0..7, ascending, no repeats
  std::optional<std::string> key;       // the main key's name
  std::uint16_t key_code = 0;           // the main key's macOS virtual key code (kept, unused here)
  bool operator==(const CustomTrigger&) const = default;
};

// The eight modifier names in index order ("ControlLeft" … "MetaRight").
std::string_view custom_modifier_name(std::uint8_t index);

// Checks a list of key names; nothing when the trigger is refused (unknown or repeated main
// keys, an empty list, Escape or Caps Lock, no modifier beyond Shift, a system shortcut).
std::optional<CustomTrigger> parse_custom_trigger(const std::vector<std::string>& names);

// The canonical list of names of an accepted trigger: modifiers in index order, then the key.
std::vector<std::string> custom_trigger_key_names(const CustomTrigger& trigger);

}  // namespace pelzan::keyhook
