// The model page's list of speech models: the models found on disk by the directory scan
// and the catalogue models not on disk yet, each with where it lies, its size and its
// quantisations; the model list cache (AppServices::asr_model_cache) that keeps the last scan
// until something marks it not valid; and the capability update a successful load writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/model_list_entry.hpp"
#include "config/services.hpp"

namespace pelzan::models {

struct QuantVariant {
  std::string quant;
  std::string filename;
  std::uint64_t size_bytes = 0;
  bool is_recommended = false;
  bool operator==(const QuantVariant&) const = default;
};

struct AsrModelInfo {
  asr::AsrModelEntry preset;
  bool downloaded = false;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size_mb;
  std::vector<QuantVariant> quant_variants;
  std::vector<std::string> downloaded_quants;
  std::optional<std::string> active_quant;
  // A catalogue model not on disk whose architecture this build's recognition library cannot
  // run is not runnable: it is offered neither for download nor as the active model. A model
  // file on disk is always listed as runnable (loading it gives the library's answer).
  bool runnable = true;
  std::optional<std::string> architecture;  // the catalogue's, for the page's reason
};

// {"preset","downloaded","path","sizeMb","quantVariants","downloadedQuants","activeQuant",
// "runnable","architecture"}, absent values as null.
std::string to_json(const AsrModelInfo& info);
std::string to_json(const std::vector<AsrModelInfo>& list);
std::string to_json(const std::vector<asr::AsrModelEntry>& entries);

// The items for `scanned`: the scanned models in their order, then the catalogue presets not
// hidden by a downloaded model of the same base id (nor listed under the same id). An unusable
// storage folder gives an empty list.
std::vector<AsrModelInfo> list_asr_models(const std::vector<asr::AsrModelEntry>& scanned);

// The catalogue's files of `model_id` (case-insensitive id match) as quantisation variants.
std::vector<QuantVariant> quant_variants_of(std::string_view model_id);

// Cache operations. store_model_cache expects the cache lock to be held (it takes the value).
void store_model_cache(config::AsrModelCache& cache, std::vector<asr::AsrModelEntry> entries);
// Marks the cache not valid (true); a poisoned lock does nothing (false).
bool invalidate_model_cache(const config::AppServices& services);
// Writes stated flags and a non-empty language list into the cached entry of `model_id`.
void update_cached_model_capabilities(const config::AppServices& services, std::string_view model_id,
                                      std::optional<bool> streaming, std::optional<bool> translation,
                                      std::optional<bool> auto_detect,
                                      const std::optional<std::vector<std::string>>& languages);

// Commands.
// get_asr_model_list: JSON array of AsrModelInfo. Error "Failed to lock ASR models cache: {}".
std::expected<std::string, std::string> get_asr_model_list(const config::AppServices& services);
// scan_asr_models: JSON array of AsrModelEntry from a fresh scan; the cache is not touched.
std::string scan_asr_models();

}  // namespace pelzan::models
