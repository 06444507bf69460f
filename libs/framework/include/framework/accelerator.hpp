// Keyboard accelerators for global shortcuts: "Escape", "CommandOrControl+Shift+D",
// "Alt+Space". Modifier and key names are compared without regard to case.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelzan::framework {

struct Accelerator {
  enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  std::string key;  // canonical: "A".."Z", "0".."9", "F1".."F24", "Escape", "Space", "Up", …

  // Canonical text, modifiers in the order Ctrl, Alt, Shift, Super: "Ctrl+Shift+D".
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
  bool operator<(const Accelerator& o) const { return text() < o.text(); }
};

// Modifiers: Shift; Ctrl, Control, CommandOrControl, CmdOrCtrl (Control on this platform);
// Alt, Option; Super, Meta, Cmd, Command. Exactly one key, last.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace pelzan::framework
