#include "llm/preset_token.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "llm/prompts/presets.hpp"
#include "settings/settings.hpp"

namespace pelzan::llm {
namespace {

TEST(PresetToken, ParsesOnlyAWellFormedLeadingToken) {
  auto t = parse_preset_token("  ⟦pelzan:preset:translate:en⟧");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "translate");
  EXPECT_EQ(t->argument, "en");
  EXPECT_EQ(t->tail, "");

  t = parse_preset_token("⟦pelzan:preset:translate:en:x⟧rest");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "translate");
  EXPECT_EQ(t->argument, "en:x");
  EXPECT_EQ(t->tail, "rest");

  t = parse_preset_token("⟦pelzan:preset::zh⟧");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "");

  EXPECT_FALSE(parse_preset_token("⟦pelzan:preset:translate⟧"));
  EXPECT_FALSE(parse_preset_token("Please ⟦pelzan:preset:translate:en⟧"));
  EXPECT_FALSE(parse_preset_token("⟦pelzan:preset:translate:en"));
  EXPECT_FALSE(parse_preset_token("⟦pelzan:pre"));
}

TEST(PresetToken, FixedTaskPromptChoosesTaskAndLanguage) {
  struct Case {
    std::string_view prompt;
    std::string expected;
  };
  const Case cases[] = {
      {"⟦pelzan:preset:translate:en⟧", std::string(prompts::kTranslationEn)},
      {"⟦pelzan:preset:translate:en:x⟧", std::string(prompts::kTranslationZh)},
      {"⟦pelzan:preset:meetingSecretary:EN⟧", std::string(prompts::kMinutesZh)},
      {"⟦pelzan:preset:optimizePrompt:en-US⟧", std::string(prompts::kPromptWritingZh)},
      {"⟦pelzan:preset:optimizePrompt:en⟧", std::string(prompts::kPromptWritingEn)},
      {"⟦pelzan:preset:whatever:en⟧", std::string(prompts::kCleanUpEn)},
      {"⟦pelzan:preset:professionalPolish:⟧", std::string(prompts::kCleanUpZh)},
      {"⟦pelzan:preset:lightPolish:zh⟧\n\nKeep it short.", std::string(prompts::kCleanUpZh) + "\n\nKeep it short."},
      {"⟦pelzan:preset:translate⟧", "⟦pelzan:preset:translate⟧"},
      {"plain prompt", "plain prompt"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_task_prompt(c.prompt), c.expected) << c.prompt;
}

TEST(PresetToken, PromptLanguageIsAnotherRule) {
  for (auto code : {"en", "EN", " en-US ", "english"}) EXPECT_EQ(prompt_language(code), "en") << code;
  for (auto code : {"", "  ", "zh-CN", "ja", "e"}) EXPECT_EQ(prompt_language(code), "zh") << code;
}

TEST(PresetToken, PromptForType) {
  config::UserPromptPresets presets;
  presets.custom_presets = {{"mine", "My prompt {text}"}, {"Mine", "other"}};
  EXPECT_EQ(preset_prompt_for_type(&presets, "professionalPolish"), "⟦pelzan:preset:lightPolish:zh⟧");
  EXPECT_EQ(preset_prompt_for_type(nullptr, "translate"), "⟦pelzan:preset:translate:zh⟧");
  EXPECT_EQ(preset_prompt_for_type(&presets, "mine"), "My prompt {text}");
  EXPECT_EQ(preset_prompt_for_type(&presets, "MINE"), "");
  EXPECT_EQ(preset_prompt_for_type(nullptr, "mine"), "");
}

TEST(PresetToken, StripTextPlaceholder) {
  EXPECT_EQ(strip_text_placeholder("Summarise: {text}{text}  "), "Summarise:");
  EXPECT_EQ(strip_text_placeholder("{text}"), "");
  EXPECT_EQ(strip_text_placeholder("  Be brief  "), "  Be brief  ");
  EXPECT_EQ(strip_text_placeholder("{text} first"), "{text} first");
}

TEST(PresetToken, BlanksModeForPromptType) {
  settings::PelzanSettings prefs;
  prefs.leave_blanks_enabled = true;
  prefs.leave_blanks_modes = {{"lightPolish", " compact "}, {"translate", "FULL"}, {"custom", "fix"},
                              {"meetingSecretary", "maybe"}, {"optimizePrompt", "off"}};
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "professionalPolish", false), 2);
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "translate", false), 3);
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "translate", true), 1);  // looked up under "custom"
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "meetingSecretary", false), 3);
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "optimizePrompt", false), 0);
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "unknown", false), 3);
  prefs.leave_blanks_enabled = false;
  EXPECT_EQ(blanks_mode_for_prompt_type(prefs, "lightPolish", false), 0);
}

}  // namespace
}  // namespace pelzan::llm
