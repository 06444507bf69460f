// AsrModelEntry: one speech model of the model list, as the directory scanner, the built-in
// presets and the model commands describe it to the front end (22 camelCase keys). The model
// manager turns an entry into the Model it loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "core/json/codec.hpp"

namespace pelzan::asr {

enum class ModelType : std::uint8_t { Asr, Llm };

struct AsrModelEntry {
  std::string id;
  std::string name;
  std::string size;
  std::optional<std::string> description;
  std::vector<config::DownloadSourceInfo> download_urls;
  ModelType model_type = ModelType::Asr;
  std::optional<config::BackendType> backend;
  std::vector<std::string> languages;
  std::optional<bool> supports_auto_detect;
  std::optional<bool> supports_streaming;
  std::optional<bool> supports_translation;
  std::optional<float> accuracy_score;
  std::optional<float> speed_score;
  std::optional<std::int32_t> n_gpu_layers;
  std::optional<std::uint32_t> n_ctx;
  std::optional<bool> recommended;
  std::optional<std::string> path;
  std::optional<std::string> filename;
  std::optional<std::string> quant;
  std::vector<std::string> downloaded_quants;  // most precise first
  std::optional<std::string> active_quant;
  // Quantisation tag → file path, one pair per tag, in the order the tags were found.
  std::vector<std::pair<std::string, std::string>> quant_paths;

  bool operator==(const AsrModelEntry&) const = default;
};

// modelType "asr", backend TranscribeCpp; no GPU layers, context size, recommendation or
// active quantisation; no downloaded quantisations and no per-quantisation paths.
AsrModelEntry asr_model_entry_new(std::string id, std::string name, std::string size,
                                  std::vector<config::DownloadSourceInfo> download_urls,
                                  std::vector<std::string> languages, std::optional<std::string> description,
                                  std::optional<bool> supports_auto_detect, std::optional<bool> supports_streaming,
                                  std::optional<bool> supports_translation, std::optional<float> accuracy_score,
                                  std::optional<float> speed_score, std::optional<std::string> path,
                                  std::optional<std::string> filename, std::optional<std::string> quant);

// The path of `tag` in the entry's quantPaths: the exact tag, else the first tag equal to it
// ignoring ASCII letter case (file names write "Q8_0", model keys are split into "q8_0"), or
// nothing.
const std::string* quant_path(const AsrModelEntry& entry, std::string_view tag);

// The compact JSON form (keys in declaration order; optional keys left out when absent,
// lists and maps when empty; a score that is not finite written as null).
std::string to_json(const AsrModelEntry& entry);

}  // namespace pelzan::asr

namespace pelzan::json {

template <>
struct Codec<asr::AsrModelEntry> {
  static Result<asr::AsrModelEntry> read(const Node& n);
  static void write(Writer& w, const asr::AsrModelEntry& v);
};

}  // namespace pelzan::json
