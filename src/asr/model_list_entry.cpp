#include "asr/model_list_entry.hpp"

#include <algorithm>

#include "config/app_config_json.hpp"

namespace pelzan::json {

template <>
struct Words<asr::ModelType> {
  static constexpr std::string_view name = "ModelType";
  static constexpr std::array<std::pair<asr::ModelType, std::string_view>, 2> words{{
      {asr::ModelType::Asr, "asr"},
      {asr::ModelType::Llm, "llm"},
  }};
};

template <>
struct Record<asr::AsrModelEntry> {
  using E = asr::AsrModelEntry;
  static constexpr std::string_view name = "AsrModelEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &E::id), field("name", &E::name), field("size", &E::size),
      field("description", &E::description).optional().array_defaulted().skip_if_none(),
      field("downloadUrls", &E::download_urls).defaulted().skip_if_empty(),
      field("modelType", &E::model_type).defaulted(),
      field("backend", &E::backend).optional().array_defaulted().skip_if_none(),
      field("languages", &E::languages).defaulted().skip_if_empty(),
      field("supportsAutoDetect", &E::supports_auto_detect).optional().array_defaulted().skip_if_none(),
      field("supportsStreaming", &E::supports_streaming).optional().array_defaulted().skip_if_none(),
      field("supportsTranslation", &E::supports_translation).optional().array_defaulted().skip_if_none(),
      field("accuracyScore", &E::accuracy_score).optional().array_defaulted().skip_if_none(),
      field("speedScore", &E::speed_score).optional().array_defaulted().skip_if_none(),
      field("nGpuLayers", &E::n_gpu_layers).optional().array_defaulted().skip_if_none(),
      field("nCtx", &E::n_ctx).optional().array_defaulted().skip_if_none(),
      field("recommended", &E::recommended).optional().array_defaulted().skip_if_none(),
      field("path", &E::path).optional().array_defaulted().skip_if_none(),
      field("filename", &E::filename).optional().array_defaulted().skip_if_none(),
      field("quant", &E::quant).optional().array_defaulted().skip_if_none(),
      field("downloadedQuants", &E::downloaded_quants).defaulted().skip_if_empty(),
      field("activeQuant", &E::active_quant).optional().array_defaulted().skip_if_none(),
      field("quantPaths", &E::quant_paths).defaulted().skip_if_empty());
};

Result<asr::AsrModelEntry> Codec<asr::AsrModelEntry>::read(const Node& n) { return read_record<asr::AsrModelEntry>(n); }

void Codec<asr::AsrModelEntry>::write(Writer& w, const asr::AsrModelEntry& v) { write_record(w, v); }

}  // namespace pelzan::json

namespace pelzan::asr {

AsrModelEntry asr_model_entry_new(std::string id, std::string name, std::string size,
                                  std::vector<config::DownloadSourceInfo> download_urls,
                                  std::vector<std::string> languages, std::optional<std::string> description,
                                  std::optional<bool> supports_auto_detect, std::optional<bool> supports_streaming,
                                  std::optional<bool> supports_translation, std::optional<float> accuracy_score,
                                  std::optional<float> speed_score, std::optional<std::string> path,
                                  std::optional<std::string> filename, std::optional<std::string> quant) {
  AsrModelEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.size = std::move(size);
  e.download_urls = std::move(download_urls);
  e.languages = std::move(languages);
  e.description = std::move(description);
  e.supports_auto_detect = supports_auto_detect;
  e.supports_streaming = supports_streaming;
  e.supports_translation = supports_translation;
  e.accuracy_score = accuracy_score;
  e.speed_score = speed_score;
  e.path = std::move(path);
  e.filename = std::move(filename);
  e.quant = std::move(quant);
  e.model_type = ModelType::Asr;
  e.backend = config::BackendType::TranscribeCpp;
  return e;
}

const std::string* quant_path(const AsrModelEntry& entry, std::string_view tag) {
  for (const auto& [t, p] : entry.quant_paths)
    if (t == tag) return &p;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [t, p] : entry.quant_paths) {
    if (t.size() == tag.size() && std::equal(t.begin(), t.end(), tag.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &p;
  }
  return nullptr;
}

std::string to_json(const AsrModelEntry& entry) { return json::to_text(entry); }

}  // namespace pelzan::asr
