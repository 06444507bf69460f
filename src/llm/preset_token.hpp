// Prompt presets and preset tokens. A built-in preset travels as a token at the very start of a
// system prompt ("⟦pelzan:preset:NAME:LANG⟧"), which the provider expands into a fixed task
// prompt; custom presets are plain prompt texts kept by name in the configuration. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::config {
struct UserPromptPresets;
}
namespace pelzan::settings {
struct PelzanSettings;
}

namespace pelzan::llm {

inline constexpr std::string_view kPresetTokenPrefix = "⟦pelzan:preset:";
inline constexpr std::string_view kPresetTokenEnd = "⟧";

struct PresetToken {
  std::string_view name;
  std::string_view argument;
  std::string_view tail;
};

// The token at the start of `text` (leading white space skipped), or nothing.
std::optional<PresetToken> parse_preset_token(std::string_view text);

// The system prompt with a leading token expanded into its fixed task prompt (English only for
// the argument "en" exactly), followed by the tail; any other prompt unchanged.
std::string fixed_task_prompt(std::string_view system_prompt);

// "en" when the trimmed, ASCII-lower-cased code begins with "en"; else "zh".
std::string_view prompt_language(std::string_view code);

bool is_builtin_preset(std::string_view name);

// A built-in prompt type gives its token (language "zh", professionalPolish as lightPolish);
// otherwise the custom preset of that exact name; otherwise the empty text.
std::string preset_prompt_for_type(const config::UserPromptPresets* presets, std::string_view prompt_type);

// The prompt without its trailing "{text}" placeholders (trimmed), or the prompt unchanged.
std::string strip_text_placeholder(std::string_view prompt);

// The blanks mode (0 off, 1 fix, 2 compact, 3 full) the preferences choose for a prompt type.
std::uint8_t blanks_mode_for_prompt_type(const settings::PelzanSettings& prefs, std::string_view prompt_type,
                                         bool uses_custom_prompt);

}  // namespace pelzan::llm
