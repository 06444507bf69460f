// The twin's prompt and phrase texts, kept as data files in prompts/ (one per language) and
// built into the program.
#pragma once

#include <string_view>

namespace pelzan::twin {

// The file prompts/NAME.txt ("en/generate_system", "catchphrases", …) byte for byte; empty for
// an unknown name.
std::string_view embedded_text(std::string_view name);
inline std::string_view twin_text(std::string_view name) { return embedded_text(name); }

// The same for the language: prompts/en/NAME.txt or prompts/zh/NAME.txt.
std::string_view twin_text(std::string_view name, bool english);

}  // namespace pelzan::twin
