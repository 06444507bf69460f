// The commands of the preferences: pelzan_get_settings and pelzan_set_settings.
#include <algorithm>
#include <array>
#include <iterator>

#include "config/paths.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace pelzan::settings {

namespace {

constexpr std::uint32_t kReviewLongMin = 20;
constexpr std::uint32_t kReviewLongMax = 100'000;

// "off", "fix", "compact" or "full" after trimming, in any letter case.
bool is_blanks_mode(std::string_view raw) {
  static constexpr std::array<std::string_view, 4> kModes = {"off", "fix", "compact", "full"};
  const std::string word = text::trim_lower(raw);
  return std::find(kModes.begin(), kModes.end(), word) != kModes.end();
}

}  // namespace

std::expected<PelzanSettings, std::string> pelzan_get_settings() { return load_settings(); }

std::expected<PelzanSettings, std::string> pelzan_set_settings(const SettingsApp& app, PelzanSettings s) {
  const PelzanSettings current = load_settings();

  // The cloud address decides where the session token goes: a page may keep an address that
  // is already stored, but never point it at one that is neither https nor loopback http.
  const std::string_view submitted_base = text::trim(s.cloud.api_base);
  if (s.cloud.api_base != current.cloud.api_base && !submitted_base.empty() && !is_allowed_cloud_base(submitted_base))
    return std::unexpected(std::string(kInvalidCloudBaseError));

  s.install_id = current.install_id;
  if (s.install_id.empty()) s.install_id = config::new_uuid();

  s.review_long_threshold = std::clamp(s.review_long_threshold, kReviewLongMin, kReviewLongMax);

  std::erase_if(s.leave_blanks_modes, [](const auto& entry) { return !is_blanks_mode(entry.second); });

  normalize_trigger_setting(s, app.key_hook());
  normalize_settings(s);

  s.native_microphone = std::string(text::trim(s.native_microphone));

  s.review_before_paste = true;
  s.review_long_enabled = false;
  s.auto_approve_terms = false;
  s.review_on_blanks = true;
  s.leave_blanks_enabled = true;
  s.feedforward_enabled = true;

  if (auto saved = save_settings(s); !saved) return std::unexpected(saved.error());

  apply_trigger_settings(s, app.key_hook());
  app.apply_low_latency_mode();
  (void)app.emit_to_all(kSettingsChangedEvent, settings_to_json(s, JsonForm::Compact));
  return s;
}

}  // namespace pelzan::settings
