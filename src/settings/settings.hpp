// The user's preferences: the record PelzanSettings with its JSON forms, and the store that
// keeps the one process-wide copy of it.
//
// Every other module reads preferences only through load_settings() (a copy of the cached
// record; the file pelzan-settings.json in the application data directory is read once, on
// first use). They change only through the command pelzan_set_settings (the front end) and
// once at start-up through init_settings_store. The store normalises every record it loads or
// accepts, hands the trigger preferences to the key hook and announces a change with the event
// "pelzan-settings-changed".
//
// What the store needs of the running application (its path resolver, its events, the key
// hook and the capture side) reaches it through SettingsApp and TriggerHook below, so the
// store runs and is tested without the framework.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::settings {

// ---- built-in addresses (build settings) ----------------------------------------------------

// The cloud service's API base (https, no trailing slash): the default of `cloud.apiBase`.
std::string_view builtin_cloud_api_base();
// The web site of the cloud service (browser sign-in).
std::string_view builtin_cloud_web_base();
// The web site of a cloud service run on this machine for development.
std::string_view local_dev_web_base();

// ---- the record ---------------------------------------------------------------------------

struct CloudSettings {
  std::string api_base = std::string(builtin_cloud_api_base());

  bool operator==(const CloudSettings&) const = default;
};

// The member initialisers are the per-key defaults: what a key absent from a readable JSON
// form reads as. default_settings() gives the record used when there is no readable file;
// the two differ in `reviewDefaultV2` and `recordingAudioMode` only.
struct PelzanSettings {
  bool review_before_paste = true;
  bool always_show_review_card = false;
  bool card_enter_sends = true;
  bool card_tone_options = false;
  bool review_default_v2 = false;
  bool review_long_enabled = false;
  std::uint32_t review_long_threshold = 200;
  bool auto_approve_terms = false;
  bool classify_memory = true;
  bool telemetry_enabled = true;
  bool memory_sync_enabled = false;
  bool cloud_dictation_decision_enabled = false;
  CloudSettings cloud;
  std::string install_id;
  bool review_on_blanks = true;
  bool leave_blanks_enabled = true;
  std::map<std::string, std::string> leave_blanks_modes;  // written in ascending byte order of keys
  bool feedforward_enabled = true;
  bool notify_update_available = true;
  std::string hold_trigger = "fn";
  std::vector<std::string> custom_trigger;
  bool trackpad_enabled = true;  // null reads as true
  bool cursor_context_enabled = false;
  bool low_latency_preroll = false;
  bool mute_while_recording = false;
  bool start_cue = false;
  std::string native_microphone;
  bool auto_learn_edits = true;  // null reads as true
  std::string cjk_ascii_spacing = "auto";
  std::string punctuation_style = "smart";
  std::vector<std::string> enabled_skills;
  std::string recording_audio_mode;
  std::vector<std::string> personal_style_rules;
  std::string personal_background;

  bool operator==(const PelzanSettings&) const = default;
};

// The record's built-in defaults (no file, unreadable file, text that does not parse).
PelzanSettings default_settings();

// The text "auto": the shared default of language and spacing fields.
std::string default_auto();

// ---- JSON forms ---------------------------------------------------------------------------

enum class JsonForm { Pretty, Compact };

// Reads the file's text: the object form (keys exact, unknown keys skipped, a repeated key
// refused) or the array form (fields in declaration order, may end early). Errors carry the
// reader's message.
std::expected<PelzanSettings, std::string> parse_settings(std::string_view text);
// The same rules for an already parsed value (the `settings` argument of the set command).
std::expected<PelzanSettings, std::string> settings_from_value(const nlohmann::json& value);
std::expected<PelzanSettings, std::string> settings_from_value(const nlohmann::ordered_json& value);
// All 34 keys in declaration order. Pretty: two-space indent, no final line break.
std::string settings_to_json(const PelzanSettings& settings, JsonForm form);

// The two switches that read null as true.
json::Result<bool> read_switch_null_true(const json::Node& n);
void write_switch(json::Writer& w, const bool& v);

// ---- what the store needs of the application ------------------------------------------------

// The key hook's side of the trigger preferences.
class TriggerHook {
 public:
  virtual ~TriggerHook() = default;
  // The custom-trigger parser: for an accepted list of key names, the trigger's canonical key
  // names (modifiers first, then the main key); nothing when it is rejected (an empty list,
  // an unknown name, two main keys, a reserved key or a system shortcut).
  virtual std::optional<std::vector<std::string>> parse_custom_trigger(const std::vector<std::string>& keys) const = 0;
  // Replaces the custom-trigger slot whole: an accepted trigger's canonical names, or nothing.
  virtual void store_custom_trigger(std::optional<std::vector<std::string>> canonical_keys) = 0;
  // The live hold trigger: "rightOption", "dictationKey", "custom"; any other text means "fn".
  virtual void set_hold_trigger(std::string_view setting) = 0;
  virtual void set_three_finger_hold(bool on) = 0;
};

// The running application, as the store sees it (the application handle).
class SettingsApp {
 public:
  virtual ~SettingsApp() = default;
  // The framework's path resolver for the application data directory.
  virtual std::expected<std::filesystem::path, std::string> resolve_app_data_dir() const = 0;
  // Emits an event to every window; `payload_json` is compact JSON text.
  virtual std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload_json) const = 0;
  virtual TriggerHook& key_hook() const = 0;
  // The capture side applies the low-latency preference (reads load_settings() itself).
  virtual void apply_low_latency_mode() const = 0;
};

// ---- the store ------------------------------------------------------------------------------

inline constexpr std::string_view kSettingsFileName = "pelzan-settings.json";
inline constexpr std::string_view kSettingsChangedEvent = "pelzan-settings-changed";

// A copy of the cached preferences. The first call reads the file, normalises and caches it.
// Built-in defaults when the directory or the file is missing; a file whose text does not read
// is first moved aside to "pelzan-settings.json.damaged-…" with a warning, and a file that
// cannot be read at all is left as it is and not written over in this run (core/store_file.hpp).
// Never fails.
PelzanSettings load_settings();

// Writes the record (pretty form) whole through a temporary file and a rename, then makes it
// the cached copy. Fails with the directory's, the serialiser's or the file system's text;
// on failure the file and the cache stay as they were. Refused while the file found at start
// could not be read.
std::expected<void, std::string> save_settings(const PelzanSettings& settings);

// Brings choice texts, skills, style rules, background and the audio mode into canonical form;
// answers whether anything changed.
bool normalize_settings(PelzanSettings& settings);

// Canonicalises `customTrigger` through the key hook's parser and `holdTrigger` by its rules
// (also `trackpadEnabled` for the old three-finger words); answers whether anything changed.
bool normalize_trigger_setting(PelzanSettings& settings, const TriggerHook& hook);

// Hands `holdTrigger`, `customTrigger` and `trackpadEnabled` to the key hook.
void apply_trigger_settings(const PelzanSettings& settings, TriggerHook& hook);

// Start-up, once, before any window: keeps the application handle, resolves and creates the
// application data directory, loads the preferences, makes the install id, runs the one-time
// review switch-on and the normalisations, saves when anything changed (a failure is ignored)
// and applies the trigger preferences.
void init_settings_store(std::shared_ptr<SettingsApp> app);

// The application handle kept by init_settings_store; nothing before it ran. Code without a
// handle of its own emits events through it.
std::shared_ptr<SettingsApp> stored_app_handle();

// For tests: forgets the cached record, the application handle and the application data
// directory.
void reset_settings_store_for_tests();

// ---- commands -------------------------------------------------------------------------------

// pelzan_get_settings: the record from load_settings(). Never fails.
std::expected<PelzanSettings, std::string> pelzan_get_settings();

// pelzan_set_settings {settings}: keeps the stored install id, clamps, filters and normalises
// the submitted record, fixes six switches, saves it, applies the triggers and the low-latency
// mode and emits "pelzan-settings-changed". Answers the stored record or the save's error text
// (then nothing else happens). A `cloud.apiBase` changed to an address that is neither https
// nor http on a loopback host is refused before anything is stored.
std::expected<PelzanSettings, std::string> pelzan_set_settings(const SettingsApp& app, PelzanSettings settings);

// The error of pelzan_set_settings for a refused cloud address.
inline constexpr std::string_view kInvalidCloudBaseError =
    "SETTINGS_CLOUD_BASE_INVALID: the cloud service address must be an https URL, or an http URL on a loopback host";

// ---- cloud addresses ----------------------------------------------------------------------

// True for an https URL with a host, or an http URL whose host is loopback ("localhost",
// 127.0.0.0/8, [::1]); the host is taken as the HTTP transport itself parses it.
bool is_allowed_cloud_base(std::string_view url);

// The cloud API base without trailing "/": PELZAN_API_BASE when set and not blank, else the
// preferences' `cloud.apiBase` when not blank, else the built-in base. A candidate that
// is_allowed_cloud_base refuses is skipped with a warning.
std::string cloud_api_base();

// The web site base: PELZAN_WEB_BASE when set, not blank and allowed by is_allowed_cloud_base
// (trailing "/" removed; a refused value is skipped with a warning), else the
// local development site when the API base names "localhost" or "127.0.0.1", else the
// built-in site.
std::string cloud_web_base();

}  // namespace pelzan::settings

template <>
struct pelzan::json::Record<pelzan::settings::CloudSettings> {
  using C = pelzan::settings::CloudSettings;
  static constexpr std::string_view name = "CloudSettings";
  static constexpr auto fields = std::make_tuple(field("apiBase", &C::api_base).defaulted());
};

template <>
struct pelzan::json::Record<pelzan::settings::PelzanSettings> {
  using S = pelzan::settings::PelzanSettings;
  static constexpr std::string_view name = "PelzanSettings";
  static constexpr auto fields = std::make_tuple(
      field("reviewBeforePaste", &S::review_before_paste).defaulted(),
      field("alwaysShowReviewCard", &S::always_show_review_card).defaulted(),
      field("cardEnterSends", &S::card_enter_sends).defaulted(),
      field("cardToneOptions", &S::card_tone_options).defaulted(),
      field("reviewDefaultV2", &S::review_default_v2).defaulted(),
      field("reviewLongEnabled", &S::review_long_enabled).defaulted(),
      field("reviewLongThreshold", &S::review_long_threshold).defaulted(),
      field("autoApproveTerms", &S::auto_approve_terms).defaulted(),
      field("classifyMemory", &S::classify_memory).defaulted(),
      field("telemetryEnabled", &S::telemetry_enabled).defaulted(),
      field("memorySyncEnabled", &S::memory_sync_enabled).defaulted(),
      field("cloudDictationDecisionEnabled", &S::cloud_dictation_decision_enabled).defaulted(),
      field("cloud", &S::cloud).defaulted(),
      field("installId", &S::install_id).defaulted(),
      field("reviewOnBlanks", &S::review_on_blanks).defaulted(),
      field("leaveBlanksEnabled", &S::leave_blanks_enabled).defaulted(),
      field("leaveBlanksModes", &S::leave_blanks_modes).defaulted(),
      field("feedforwardEnabled", &S::feedforward_enabled).defaulted(),
      field("notifyUpdateAvailable", &S::notify_update_available).defaulted(),
      field("holdTrigger", &S::hold_trigger).defaulted(),
      field("customTrigger", &S::custom_trigger).defaulted(),
      field("trackpadEnabled", &S::trackpad_enabled)
          .defaulted()
          .with(pelzan::settings::read_switch_null_true, pelzan::settings::write_switch),
      field("cursorContextEnabled", &S::cursor_context_enabled).defaulted(),
      field("lowLatencyPreroll", &S::low_latency_preroll).defaulted(),
      field("muteWhileRecording", &S::mute_while_recording).defaulted(),
      field("startCue", &S::start_cue).defaulted(),
      field("nativeMicrophone", &S::native_microphone).defaulted(),
      field("autoLearnEdits", &S::auto_learn_edits)
          .defaulted()
          .with(pelzan::settings::read_switch_null_true, pelzan::settings::write_switch),
      field("cjkAsciiSpacing", &S::cjk_ascii_spacing).defaulted(),
      field("punctuationStyle", &S::punctuation_style).defaulted(),
      field("enabledSkills", &S::enabled_skills).defaulted(),
      field("recordingAudioMode", &S::recording_audio_mode).defaulted(),
      field("personalStyleRules", &S::personal_style_rules).defaulted(),
      field("personalBackground", &S::personal_background).defaulted());
};
