// JSON forms of AppConfig and its nested records, for the record toolkit.
//
// Beyond the toolkit's rules these records have three of their own:
// - the array form reports a short array at the position of the first missing value that has
//   no default ("invalid length 11, expected struct AppConfig with 29 elements"), as the
//   object form would name that key;
// - word enumerations (LlmProviderType, PreviewHeight, BackendType) are also accepted as an
//   object with one member named after the word and holding null;
// - LoadStrategy is adjacently tagged: {"type":"Lazy","idle_timeout":{"idle_timeout":300}}.
#pragma once

#include "config/app_config.hpp"
#include "core/json/codec.hpp"

namespace pelzan::config::json_forms {

namespace pj = pelzan::json;

// A word enumeration read from "word" or {"word": null}.
template <class T>
pj::Result<T> read_word_or_unit_object(const pj::Node& n) {
  constexpr auto& words = pj::Words<T>::words;
  static constexpr auto accepted = [] {
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(words)>>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = words[i].second;
    return out;
  }();
  static const std::string expected = "enum " + std::string(pj::Words<T>::name);
  auto index = pj::read_unit_variant(n, accepted, expected, pj::UnknownKeyAt::Member);
  if (!index) return std::unexpected(index.error());
  return words[*index].first;
}

template <class T>
void write_word(pj::Writer& w, const T& v) {
  w.string(pj::word_of(v));
}

pj::Result<LlmProviderType> read_provider_type(const pj::Node& n);
void write_provider_type(pj::Writer& w, const LlmProviderType& v);

}  // namespace pelzan::config::json_forms

namespace pelzan::json {

template <>
struct Words<config::PreviewHeight> {
  static constexpr std::string_view name = "PreviewHeight";
  static constexpr std::array<std::pair<config::PreviewHeight, std::string_view>, 3> words{{
      {config::PreviewHeight::High, "high"},
      {config::PreviewHeight::Medium, "medium"},
      {config::PreviewHeight::Low, "low"},
  }};
};

template <>
struct Codec<config::PreviewHeight> {
  static Result<config::PreviewHeight> read(const Node& n) {
    return config::json_forms::read_word_or_unit_object<config::PreviewHeight>(n);
  }
  static void write(Writer& w, const config::PreviewHeight& v) { config::json_forms::write_word(w, v); }
  static std::string_view word(const config::PreviewHeight& v) {
    for (const auto& [value, wd] : Words<config::PreviewHeight>::words)
      if (value == v) return wd;
    return {};
  }
};

template <>
struct Words<config::BackendType> {
  static constexpr std::string_view name = "BackendType";
  static constexpr std::array<std::pair<config::BackendType, std::string_view>, 1> words{{
      {config::BackendType::TranscribeCpp, "TranscribeCpp"},
  }};
};

template <>
struct Codec<config::BackendType> {
  static Result<config::BackendType> read(const Node& n) {
    return config::json_forms::read_word_or_unit_object<config::BackendType>(n);
  }
  static void write(Writer& w, const config::BackendType& v) { config::json_forms::write_word(w, v); }
  static std::string_view word(const config::BackendType&) { return "TranscribeCpp"; }
};

// Adjacently tagged: "type" names the variant, "idle_timeout" holds its content.
template <>
struct Codec<config::LoadStrategy> {
  static Result<config::LoadStrategy> read(const Node& n);
  static void write(Writer& w, const config::LoadStrategy& v);
};

// ---- scenes ---------------------------------------------------------------------------------

template <>
struct Record<config::ModelRef> {
  static constexpr std::string_view name = "ModelRef";
  static constexpr auto fields = std::make_tuple(
      field("modelId", &config::ModelRef::model_id),
      field("quantization", &config::ModelRef::quantization).optional().array_defaulted().skip_if_none());
};

template <>
struct Record<config::Scene> {
  using S = config::Scene;
  static constexpr std::string_view name = "Scene";
  static constexpr auto fields = std::make_tuple(
      field("id", &S::id), field("name", &S::name), field("shortcut", &S::shortcut),
      field("model", &S::model).defaulted(),
      field("modelId", &S::model_id).optional().array_defaulted().skip_if_none(), field("enabled", &S::enabled),
      field("loadStrategy", &S::load_strategy).defaulted(), field("autoType", &S::auto_type).defaulted(),
      field("promptType", &S::prompt_type).defaulted().skip_if_empty(),
      field("customPrompt", &S::custom_prompt).optional().array_defaulted().skip_if_none());
};

template <>
struct Record<config::GlobalLlmConfig> {
  using G = config::GlobalLlmConfig;
  static constexpr std::string_view name = "GlobalLlmConfig";
  static constexpr auto fields = std::make_tuple(
      field("providerId", &G::provider_id), field("model", &G::model), field("maxTokens", &G::max_tokens).defaulted(),
      field("temperature", &G::temperature).defaulted(), field("enabled", &G::enabled).optional().array_defaulted());
};

template <>
struct Record<config::GlobalModelConfig> {
  static constexpr std::string_view name = "GlobalModelConfig";
  static constexpr auto fields =
      std::make_tuple(field("asrModel", &config::GlobalModelConfig::asr_model).defaulted(),
                      field("llm", &config::GlobalModelConfig::llm).defaulted());
};

// ---- language-model providers -----------------------------------------------------------

template <>
struct Record<config::LlmProviderConfig> {
  using P = config::LlmProviderConfig;
  static constexpr std::string_view name = "LlmProviderConfig";
  static constexpr auto fields = std::make_tuple(
      field("providerType", &P::provider_type)
          .with(&config::json_forms::read_provider_type, &config::json_forms::write_provider_type),
      field("enabled", &P::enabled), field("baseUrl", &P::base_url), field("apiKey", &P::api_key).optional(),
      field("model", &P::model), field("timeoutSecs", &P::timeout_secs));
};

template <>
struct Record<config::LlmConfig> {
  using L = config::LlmConfig;
  static constexpr std::string_view name = "LlmConfig";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &L::enabled), field("provider", &L::provider),
                      field("systemPrompt", &L::system_prompt), field("maxTokens", &L::max_tokens),
                      field("temperature", &L::temperature));
};

template <>
struct Record<config::LlmProviderInstance> {
  using I = config::LlmProviderInstance;
  static constexpr std::string_view name = "LlmProviderInstance";
  static constexpr auto fields = std::make_tuple(
      field("metaId", &I::meta_id), field("enabled", &I::enabled), field("baseUrl", &I::base_url),
      field("apiKey", &I::api_key).optional(), field("defaultModel", &I::default_model).optional(),
      field("contextLimit", &I::context_limit).optional().array_defaulted(),
      field("maxTokens", &I::max_tokens).optional().array_defaulted(), field("keepAlive", &I::keep_alive).defaulted());
};

// ---- presets, profiles, language-model entries ------------------------------------------------

template <>
struct Record<config::UserPromptPresets> {
  using U = config::UserPromptPresets;
  static constexpr std::string_view name = "UserPromptPresets";
  static constexpr auto fields = std::make_tuple(
      field("lightPolish", &U::light_polish), field("translate", &U::translate),
      field("optimizePrompt", &U::optimize_prompt).defaulted(), field("professionalPolish", &U::professional_polish),
      field("meetingSecretary", &U::meeting_secretary),
      field("customPresets", &U::custom_presets).defaulted().skip_if_empty());
};

template <>
struct Record<config::LlmProfile> {
  using P = config::LlmProfile;
  static constexpr std::string_view name = "LlmProfile";
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("sceneId", &P::scene_id), field("enabled", &P::enabled),
      field("providerId", &P::provider_id).optional(), field("model", &P::model),
      field("userPromptType", &P::user_prompt_type), field("userPromptCustom", &P::user_prompt_custom),
      field("maxTokens", &P::max_tokens), field("temperature", &P::temperature));
};

template <>
struct Record<config::LlmModelConfig> {
  using M = config::LlmModelConfig;
  static constexpr std::string_view name = "LlmModelConfig";
  static constexpr auto fields = std::make_tuple(field("presetId", &M::preset_id),
                                                 field("downloaded", &M::downloaded), field("path", &M::path).optional());
};

// ---- speech-model entries ---------------------------------------------------------------------

template <>
struct Record<config::DownloadSourceInfo> {
  using D = config::DownloadSourceInfo;
  static constexpr std::string_view name = "DownloadSourceInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &D::name), field("url", &D::url),
                      field("isChinaAccessible", &D::is_china_accessible), field("priority", &D::priority));
};

template <>
struct Record<config::GgufModelConfig> {
  using G = config::GgufModelConfig;
  static constexpr std::string_view name = "GgufModelConfig";
  static constexpr auto fields = std::make_tuple(field("repoId", &G::repo_id), field("filename", &G::filename),
                                                 field("quantization", &G::quantization).optional().skip_if_none());
};

template <>
struct Record<config::Model> {
  using M = config::Model;
  static constexpr std::string_view name = "Model";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("backend", &M::backend).defaulted(), field("size", &M::size),
      field("downloaded", &M::downloaded), field("path", &M::path).optional().skip_if_none(),
      field("downloadUrls", &M::download_urls).defaulted().skip_if_empty(),
      field("languages", &M::languages).defaulted().skip_if_empty(),
      field("description", &M::description).optional().array_defaulted().skip_if_none(),
      field("ggufConfig", &M::gguf_config).optional().array_defaulted().skip_if_none(),
      field("supportsAutoDetect", &M::supports_auto_detect).defaulted(),
      field("defaultLanguage", &M::default_language).defaulted());
};

// ---- user dictionary ----------------------------------------------------------------------

template <>
struct Record<config::DictionaryEntry> {
  static constexpr std::string_view name = "DictionaryEntry";
  static constexpr auto fields = std::make_tuple(field("word", &config::DictionaryEntry::word),
                                                 field("aliases", &config::DictionaryEntry::aliases).defaulted());
};

template <>
struct Record<config::UserDictionary> {
  using U = config::UserDictionary;
  static constexpr std::string_view name = "UserDictionary";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &U::enabled).defaulted(), field("entries", &U::entries).defaulted(),
      field("threshold", &U::threshold).defaulted(), field("rawText", &U::raw_text).optional().array_defaulted());
};

// ---- the record ---------------------------------------------------------------------------

template <>
struct Record<config::AppConfig> {
  using A = config::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields = std::make_tuple(
      field("configVersion", &A::config_version).optional().array_defaulted(),
      field("globalModelConfig", &A::global_model_config).defaulted(),
      field("models", &A::models).defaulted().skip_if_empty(),
      field("modelLanguagePrefs", &A::model_language_prefs).defaulted().skip_if_empty(),
      field("modelQuantPrefs", &A::model_quant_prefs).defaulted().skip_if_empty(),  //
      field("scenes", &A::scenes),                                                   //
      field("llm", &A::llm).defaulted(),                                             //
      field("llmProvider", &A::llm_provider).defaulted(),
      field("llmProviders", &A::llm_providers).defaulted().skip_if_empty(),
      field("llmProfiles", &A::llm_profiles).defaulted().skip_if_empty(),
      field("llmPromptPresets", &A::llm_prompt_presets).optional().array_defaulted().skip_if_none(),
      field("autoStart", &A::auto_start).optional().skip_if_none(),
      field("minimizeToTrayOnStartup", &A::minimize_to_tray_on_startup).optional().skip_if_none(),
      field("showInDock", &A::show_in_dock).optional().array_defaulted().skip_if_none(),
      field("defaultMicrophone", &A::default_microphone).optional().skip_if_none(),
      field("checkUpdates", &A::check_updates).optional().skip_if_none(),
      field("showShortcutHint", &A::show_shortcut_hint).optional().skip_if_none(),
      field("maxHistoryRecords", &A::max_history_records).optional().skip_if_none(),
      field("maxRecordingDuration", &A::max_recording_duration).optional().skip_if_none(),
      field("tutorialCompleted", &A::tutorial_completed).optional().skip_if_none(),
      field("logLevel", &A::log_level).optional().array_defaulted(),
      field("userDictionary", &A::user_dictionary).defaulted(),
      field("segmentTranscribe", &A::segment_transcribe).defaulted(),
      field("previewHeight", &A::preview_height).defaulted(),
      field("versionInfoUrl", &A::version_info_url).optional().skip_if_none(),
      field("llmModels", &A::llm_models).defaulted().skip_if_empty(),
      field("customAsrModelDirs", &A::custom_asr_model_dirs).defaulted().skip_if_empty(),
      field("asrIdleTimeoutSeconds", &A::asr_idle_timeout_seconds).defaulted(),
      field("outputScript", &A::output_script).defaulted());
};

}  // namespace pelzan::json
