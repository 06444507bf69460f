// The configuration record AppConfig and its nested records, as held in memory and in
// config.json: scenes with their model references and load strategies, the global model
// choice, the language-model settings and provider instances, prompt presets and profiles,
// speech-model entries and the user dictionary.
//
// Plain values: copying an AppConfig copies everything (clone_app_config is a copy). The
// member initialisers are the values a record takes when its key is missing from JSON;
// default_app_config() is the built-in record used when there is no configuration at all.
// The JSON forms live in config/app_config_json.hpp; the file's life cycle in
// config/config_file.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/shared.hpp"

namespace pelzan::llm {
// The request part asking a model for a JSON answer; owned by the language-model module.
struct StructuredOutput;
}  // namespace pelzan::llm

namespace pelzan::config {

using records::LlmProviderType;

inline constexpr std::uint32_t kConfigVersion = 3;

// ---- scenes ---------------------------------------------------------------------------------

// A speech model by id, with an optional quantisation tag.
struct ModelRef {
  std::string model_id;
  std::optional<std::string> quantization;

  // The model file id the reference stands for: "id" or "id-quant".
  std::string file_id() const { return quantization ? model_id + "-" + *quantization : model_id; }
  bool operator==(const ModelRef&) const = default;
};

// How a scene's model is loaded. Carried unchanged; nothing acts on it.
struct LoadStrategy {
  enum class Kind : std::uint8_t { Always, Lazy };
  Kind kind = Kind::Lazy;
  std::uint64_t idle_timeout = 300;  // meaningful for Lazy only

  static LoadStrategy always() { return {Kind::Always, 0}; }
  static LoadStrategy lazy(std::uint64_t idle_timeout) { return {Kind::Lazy, idle_timeout}; }
  bool operator==(const LoadStrategy& o) const {
    return kind == o.kind && (kind == Kind::Always || idle_timeout == o.idle_timeout);
  }
};

struct Scene {
  std::string id;
  std::string name;
  std::string shortcut;
  ModelRef model;
  std::optional<std::string> model_id;  // the older single-text form, migrated into `model`
  bool enabled = false;
  LoadStrategy load_strategy = LoadStrategy::lazy(300);
  bool auto_type = true;
  std::string prompt_type;
  std::optional<std::string> custom_prompt;
  bool operator==(const Scene&) const = default;
};

// The global language-model choice.
struct GlobalLlmConfig {
  std::string provider_id;
  std::string model;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.7f;
  std::optional<bool> enabled;
  bool operator==(const GlobalLlmConfig&) const = default;
};

struct GlobalModelConfig {
  ModelRef asr_model;
  GlobalLlmConfig llm;
  bool operator==(const GlobalModelConfig&) const = default;
};

// ---- language-model providers -----------------------------------------------------------

// The OpenAI-compatible address of an Ollama server on this machine.
inline constexpr std::string_view kLocalOllamaBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kDefaultKeepAlive = "5m";

// A provider setting. The default member values are the built-in default provider setting.
struct LlmProviderConfig {
  LlmProviderType provider_type = LlmProviderType::Ollama;
  bool enabled = true;
  std::string base_url{kLocalOllamaBaseUrl};
  std::optional<std::string> api_key;  // a secret: never logged, never in config.json
  std::string model = "qwen2.5:3b";
  std::uint64_t timeout_secs = 10;
  bool operator==(const LlmProviderConfig&) const = default;
};

// A language-model setting. The default member values are the built-in default setting.
struct LlmConfig {
  bool enabled = false;
  LlmProviderConfig provider;
  std::string system_prompt;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.1f;
  // Per-use members, never read from nor written to JSON.
  std::shared_ptr<const llm::StructuredOutput> structured_output;
  bool wrap_raw_transcript = false;
  bool operator==(const LlmConfig&) const = default;
};

// The user's settings for one provider of the built-in catalogue.
struct LlmProviderInstance {
  std::string meta_id;
  bool enabled = false;
  std::string base_url;
  std::optional<std::string> api_key;  // a secret: never logged, never in config.json
  std::optional<std::string> default_model;
  std::optional<std::uint32_t> context_limit;
  std::optional<std::uint32_t> max_tokens;
  std::string keep_alive{kDefaultKeepAlive};
  bool operator==(const LlmProviderInstance&) const = default;
};

// ---- presets, profiles, language-model entries ------------------------------------------------

struct UserPromptPresets {
  std::string light_polish;
  std::string translate;
  std::string optimize_prompt;
  std::string professional_polish;
  std::string meeting_secretary;
  // Custom prompt-type name → prompt text, in the order first read or inserted.
  std::vector<std::pair<std::string, std::string>> custom_presets;
  bool operator==(const UserPromptPresets&) const = default;
};

struct LlmProfile {
  std::string id;
  std::string scene_id;
  bool enabled = false;
  std::optional<std::string> provider_id;
  std::string model;
  std::string user_prompt_type;
  std::string user_prompt_custom;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  bool operator==(const LlmProfile&) const = default;
};

struct LlmModelConfig {
  std::string preset_id;
  bool downloaded = false;
  std::optional<std::string> path;
  bool operator==(const LlmModelConfig&) const = default;
};

// ---- speech-model entries ---------------------------------------------------------------------

enum class BackendType : std::uint8_t { TranscribeCpp };

struct DownloadSourceInfo {
  std::string name;
  std::string url;
  bool is_china_accessible = false;
  std::uint8_t priority = 0;
  bool operator==(const DownloadSourceInfo&) const = default;
};

struct GgufModelConfig {
  std::string repo_id;
  std::string filename;
  std::optional<std::string> quantization;
  bool operator==(const GgufModelConfig&) const = default;
};

struct Model {
  std::string id;
  std::string name;
  BackendType backend = BackendType::TranscribeCpp;
  std::string size;
  bool downloaded = false;
  std::optional<std::string> path;
  std::vector<DownloadSourceInfo> download_urls;
  std::vector<std::string> languages;
  std::optional<std::string> description;
  std::optional<GgufModelConfig> gguf_config;
  bool supports_auto_detect = false;
  std::string default_language = "auto";
  bool operator==(const Model&) const = default;
};

// ---- user dictionary ----------------------------------------------------------------------

struct DictionaryEntry {
  std::string word;
  std::vector<std::string> aliases;
  bool operator==(const DictionaryEntry&) const = default;
};

struct UserDictionary {
  bool enabled = false;
  std::vector<DictionaryEntry> entries;
  float threshold = 0.13f;
  std::optional<std::string> raw_text;
  bool operator==(const UserDictionary&) const = default;
};

// ---- the record ---------------------------------------------------------------------------

enum class PreviewHeight : std::uint8_t { High, Medium, Low };

struct AppConfig {
  std::optional<std::uint32_t> config_version;
  GlobalModelConfig global_model_config;
  std::vector<Model> models;
  std::map<std::string, std::string> model_language_prefs;
  std::map<std::string, std::string> model_quant_prefs;
  std::vector<Scene> scenes;
  LlmConfig llm;
  LlmProviderConfig llm_provider;
  std::map<std::string, LlmProviderInstance> llm_providers;
  std::vector<LlmProfile> llm_profiles;
  std::optional<UserPromptPresets> llm_prompt_presets;
  std::optional<bool> auto_start;
  std::optional<bool> minimize_to_tray_on_startup;
  std::optional<bool> show_in_dock;
  std::optional<std::string> default_microphone;
  std::optional<bool> check_updates;
  std::optional<bool> show_shortcut_hint;
  std::optional<std::uint64_t> max_history_records;
  std::optional<std::uint64_t> max_recording_duration;
  std::optional<bool> tutorial_completed;
  std::optional<std::string> log_level;
  UserDictionary user_dictionary;
  bool segment_transcribe = true;
  PreviewHeight preview_height = PreviewHeight::Low;
  std::optional<std::string> version_info_url;
  std::vector<LlmModelConfig> llm_models;
  std::vector<std::string> custom_asr_model_dirs;
  std::uint64_t asr_idle_timeout_seconds = 300;
  std::string output_script = "zh-CN";
  bool operator==(const AppConfig&) const = default;
};

// The built-in record: no configuration file, a failed start-up load, a reset. A fresh value
// on every call.
AppConfig default_app_config();

// The recognition model this build ships (resources/models/pocketsphinx-en-us-F32.gguf): the
// built-in model that a start with no configuration makes active, with no download. The front
// end's BUILT_IN_MODEL names the same model.
inline constexpr std::string_view kShippedAsrModelId = "pocketsphinx-en-us";
inline constexpr std::string_view kShippedAsrModelQuantization = "F32";
// The built-in default provider setting and language-model setting.
LlmProviderConfig default_llm_provider_config();
LlmConfig default_llm_config();
// A deep copy (used to seed AppServices and before saving).
inline AppConfig clone_app_config(const AppConfig& c) { return c; }

// ---- JSON ---------------------------------------------------------------------------------

// Reads config.json text (trailing text other than white space refused). The error is the
// reader's message with the line and column where reading stopped.
std::expected<AppConfig, std::string> parse_app_config(std::string_view text);
// Reads an already parsed value (the argument of save_config); the reader's message.
std::expected<AppConfig, std::string> app_config_from_value(const nlohmann::json& value);
// The answer form: compact, keys as held in memory (provider keys included).
std::string app_config_to_compact(const AppConfig& config);
// The pretty form exactly as given; config.json is written with config_file_text() instead.
std::string app_config_to_pretty(const AppConfig& config);
// The file form: pretty, every provider key written as null.
std::string config_file_text(const AppConfig& config);

// Clears every provider API key of the record (the llm provider, llmProvider and every
// llmProviders entry).
void clear_api_keys(AppConfig& config);

// Diagnostic text forms for log lines: `Scene { id: "1", … }`, `Always`, `Lazy { idle_timeout:
// 300 }`, `["a", "b"]`, `Some(2)` / `None`.
std::string debug_form(const Scene& scene);
std::string debug_form(const std::vector<Scene>& scenes);
std::string debug_form(const LoadStrategy& strategy);
std::string debug_form(const std::vector<std::string>& texts);
std::string debug_form(const std::optional<std::string>& text);
std::string debug_form(const std::optional<std::uint32_t>& number);

}  // namespace pelzan::config
