// Loading, switching and unloading speech models in the model manager held by AppServices.
// A failed load is a result with success false, not an error; the errors are the manager
// slot's ("Failed to lock model manager: …", "Model manager not initialized").
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "asr/model_manager.hpp"
#include "config/services.hpp"

namespace pelzan::models {

using asr::ModelLoadResult;

struct ModelUnloadResult {
  bool success = false;
  std::string model_id;
  bool operator==(const ModelUnloadResult&) const = default;
};

struct ModelSwitchResult {
  bool success = false;
  std::optional<std::string> old_model_id;
  std::string new_model_id;
  std::optional<std::string> error;
  bool operator==(const ModelSwitchResult&) const = default;
};

// {"success","model_id"}
std::string to_json(const ModelUnloadResult& r);
// {"success","old_model_id","new_model_id","error"}, absent values as null.
std::string to_json(const ModelSwitchResult& r);

// Loads the model of `key`; after a successful load the model's capabilities are written
// into the model list cache (the manager lock is taken before the cache lock).
std::expected<ModelLoadResult, std::string> load_asr_model(const config::AppServices& services, const std::string& key,
                                                           bool skip_memory_check);

std::expected<ModelUnloadResult, std::string> unload_model(const config::AppServices& services, const std::string& key);

std::expected<bool, std::string> is_model_loaded(const config::AppServices& services, const std::string& key);

// Unloads the old model (when given, not empty, different from the new key and loaded), then
// loads the new one. A failed load answers success false and emits asr-model-load-failed
// {"modelId","error"} once. Fails only when the lock fails in the unload step.
std::expected<ModelSwitchResult, std::string> switch_asr_model(const config::AppServices& services,
                                                               const asr::EventEmitter& app,
                                                               const std::optional<std::string>& old_model_id,
                                                               const std::string& new_model_id);

}  // namespace pelzan::models
