// The preferences record: built-in defaults, its JSON forms and the normalisation rules.
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "core/json/format.hpp"
#include "settings/text.hpp"

#ifndef PELZAN_CLOUD_API_BASE
#define PELZAN_CLOUD_API_BASE "https://api.pelzan.com"
#endif
#ifndef PELZAN_CLOUD_WEB_BASE
#define PELZAN_CLOUD_WEB_BASE "https://pelzan.com"
#endif
#ifndef PELZAN_LOCAL_WEB_BASE
#define PELZAN_LOCAL_WEB_BASE "http://localhost:3000"
#endif

namespace pelzan::settings {

std::string_view builtin_cloud_api_base() { return PELZAN_CLOUD_API_BASE; }
std::string_view builtin_cloud_web_base() { return PELZAN_CLOUD_WEB_BASE; }
std::string_view local_dev_web_base() { return PELZAN_LOCAL_WEB_BASE; }

PelzanSettings default_settings() {
  PelzanSettings s;
  s.review_default_v2 = true;
  s.recording_audio_mode = "off";
  return s;
}

std::string default_auto() { return "auto"; }

// ---- JSON forms ---------------------------------------------------------------------------

json::Result<bool> read_switch_null_true(const json::Node& n) {
  if (n.is_null()) return true;
  return json::Codec<bool>::read(n);
}

void write_switch(json::Writer& w, const bool& v) { w.boolean(v); }

std::expected<PelzanSettings, std::string> parse_settings(std::string_view text) {
  auto r = json::from_text<PelzanSettings>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<PelzanSettings, std::string> settings_from_value(const nlohmann::json& value) {
  auto r = json::from_value<PelzanSettings>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<PelzanSettings, std::string> settings_from_value(const nlohmann::ordered_json& value) {
  auto r = json::from_value<PelzanSettings>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string settings_to_json(const PelzanSettings& settings, JsonForm form) {
  return json::to_text(settings, form == JsonForm::Pretty ? json::Style::Pretty : json::Style::Compact);
}

// ---- normalisation --------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> kSkills = {"vibe_coding", "project_sync", "work_report", "memo_todo"};

// The skill a text names, trimmed and ASCII lower-cased.
std::optional<std::string> skill_name(std::string_view raw) {
  std::string word = text::trim_lower(raw);
  if (std::find(kSkills.begin(), kSkills.end(), word) == kSkills.end()) return std::nullopt;
  return word;
}

// Replaces `field` by `value`; true when it differed.
template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// Trimmed and lower-cased when one of `accepted`, else `fallback`.
std::string choice(std::string_view raw, std::initializer_list<std::string_view> accepted, std::string_view fallback) {
  std::string word = text::trim_lower(raw);
  for (auto a : accepted)
    if (word == a) return word;
  return std::string(fallback);
}

constexpr std::size_t kBackgroundMaxChars = 180;
constexpr std::size_t kStyleRuleMaxChars = 80;
constexpr std::size_t kStyleRulesMax = 8;

}  // namespace

bool normalize_settings(PelzanSettings& s) {
  bool changed = false;

  changed |= assign(s.cjk_ascii_spacing, choice(s.cjk_ascii_spacing, {"space", "auto", "none"}, "auto"));
  changed |= assign(s.punctuation_style, choice(s.punctuation_style, {"full", "minimal", "smart"}, "smart"));

  std::vector<std::string> skills;
  for (const auto& entry : s.enabled_skills) {
    auto name = skill_name(entry);
    if (name && std::find(skills.begin(), skills.end(), *name) == skills.end()) skills.push_back(std::move(*name));
  }
  changed |= assign(s.enabled_skills, std::move(skills));

  changed |= assign(s.recording_audio_mode,
                    choice(s.recording_audio_mode, {"duck", "mute", "off"}, s.mute_while_recording ? "mute" : "off"));
  changed |= assign(s.mute_while_recording, s.recording_audio_mode != "off");

  changed |= assign(s.personal_background,
                    std::string(text::take_chars(text::trim(s.personal_background), kBackgroundMaxChars)));

  std::vector<std::string> rules;
  for (const auto& entry : s.personal_style_rules) {
    if (rules.size() >= kStyleRulesMax) break;
    std::string rule(text::take_chars(text::trim(entry), kStyleRuleMaxChars));
    if (rule.empty() || std::find(rules.begin(), rules.end(), rule) != rules.end()) continue;
    rules.push_back(std::move(rule));
  }
  changed |= assign(s.personal_style_rules, std::move(rules));

  return changed;
}

bool normalize_trigger_setting(PelzanSettings& s, const TriggerHook& hook) {
  bool changed = false;

  std::vector<std::string> custom;
  if (auto canonical = hook.parse_custom_trigger(s.custom_trigger)) custom = std::move(*canonical);
  changed |= assign(s.custom_trigger, std::move(custom));

  const std::string& hold = s.hold_trigger;
  std::string next = "fn";
  if (hold == "fn" || hold == "rightOption" || hold == "dictationKey") {
    next = hold;
  } else if (hold == "custom") {
    if (!s.custom_trigger.empty()) next = "custom";
  } else if (hold == "firmPress" || hold == "threeFinger") {
    changed |= assign(s.trackpad_enabled, true);
  }
  changed |= assign(s.hold_trigger, std::move(next));
  return changed;
}

}  // namespace pelzan::settings
