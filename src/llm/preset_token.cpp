#include "llm/preset_token.hpp"

#include <array>

#include "config/app_config.hpp"
#include "llm/blanks_format.hpp"
#include "llm/prompts/presets.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace {

constexpr std::array<std::string_view, 5> kBuiltinPresets = {"lightPolish", "professionalPolish", "translate",
                                                             "optimizePrompt", "meetingSecretary"};

std::string_view preset_key(std::string_view prompt_type) {
  return prompt_type == "professionalPolish" ? std::string_view("lightPolish") : prompt_type;
}

}  // namespace

std::optional<PresetToken> parse_preset_token(std::string_view text) {
  const std::string_view rest = text::trim_start(text);
  if (!rest.starts_with(kPresetTokenPrefix)) return std::nullopt;
  const std::string_view body = rest.substr(kPresetTokenPrefix.size());
  const auto end = body.find(kPresetTokenEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const auto colon = body.substr(0, end).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return PresetToken{body.substr(0, colon), body.substr(colon + 1, end - colon - 1),
                     body.substr(end + kPresetTokenEnd.size())};
}

std::string fixed_task_prompt(std::string_view system_prompt) {
  const auto token = parse_preset_token(system_prompt);
  if (!token) return std::string(system_prompt);
  const bool en = token->argument == "en";
  std::string_view task;
  if (token->name == "meetingSecretary") {
    task = en ? prompts::kMinutesEn : prompts::kMinutesZh;
  } else if (token->name == "optimizePrompt") {
    task = en ? prompts::kPromptWritingEn : prompts::kPromptWritingZh;
  } else if (token->name == "translate") {
    task = en ? prompts::kTranslationEn : prompts::kTranslationZh;
  } else {
    task = en ? prompts::kCleanUpEn : prompts::kCleanUpZh;
  }
  std::string out(task);
  out.append(token->tail);
  return out;
}

std::string_view prompt_language(std::string_view code) {
  const std::string lowered = text::trim_lower(code);
  return lowered.starts_with("en") ? "en" : "zh";
}

bool is_builtin_preset(std::string_view name) {
  for (auto p : kBuiltinPresets)
    if (p == name) return true;
  return false;
}

std::string preset_prompt_for_type(const config::UserPromptPresets* presets, std::string_view prompt_type) {
  if (is_builtin_preset(prompt_type)) {
    std::string token(kPresetTokenPrefix);
    token.append(preset_key(prompt_type));
    token.append(":zh");
    token.append(kPresetTokenEnd);
    return token;
  }
  if (presets) {
    for (const auto& [name, prompt] : presets->custom_presets)
      if (name == prompt_type) return prompt;
  }
  return {};
}

std::string strip_text_placeholder(std::string_view prompt) {
  constexpr std::string_view kPlaceholder = "{text}";
  std::string_view t = text::trim(prompt);
  if (t.size() < kPlaceholder.size() || !t.ends_with(kPlaceholder)) return std::string(prompt);
  while (t.ends_with(kPlaceholder)) t.remove_suffix(kPlaceholder.size());
  return std::string(text::trim(t));
}

std::uint8_t blanks_mode_for_prompt_type(const settings::PelzanSettings& prefs, std::string_view prompt_type,
                                         bool uses_custom_prompt) {
  if (!prefs.leave_blanks_enabled) return kBlanksOff;
  const std::string key(uses_custom_prompt ? std::string_view("custom") : preset_key(prompt_type));
  const auto it = prefs.leave_blanks_modes.find(key);
  if (it == prefs.leave_blanks_modes.end()) return kBlanksFull;
  const std::uint8_t mode = parse_blanks_mode(it->second);
  return mode == kBlanksNoMode ? kBlanksFull : mode;
}

}  // namespace pelzan::llm
