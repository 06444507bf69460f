#include "models/model_load.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "asr/catalog.hpp"
#include "models/log.hpp"
#include "models/model_list.hpp"
#include "models/model_paths.hpp"

namespace pelzan::models {
namespace {

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}

std::string opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v).dump() : "null"; }

std::string failed_payload(const std::string& key, const std::string& error) {
  nlohmann::ordered_json j;
  j["modelId"] = key;
  j["error"] = error;
  return j.dump();
}

}  // namespace

std::string to_json(const ModelUnloadResult& r) {
  return std::string("{\"success\":") + (r.success ? "true" : "false") +
         ",\"model_id\":" + nlohmann::json(r.model_id).dump() + "}";
}

std::string to_json(const ModelSwitchResult& r) {
  return std::string("{\"success\":") + (r.success ? "true" : "false") + ",\"old_model_id\":" + opt_json(r.old_model_id) +
         ",\"new_model_id\":" + nlohmann::json(r.new_model_id).dump() + ",\"error\":" + opt_json(r.error) + "}";
}

std::expected<ModelLoadResult, std::string> load_asr_model(const config::AppServices& services, const std::string& key,
                                                           bool skip_memory_check) {
  return asr::load_model_by_id(services, key, skip_memory_check,
                               [&services](const std::string& loaded_key, const asr::LoadedModel& model) {
                                 if (!model.capabilities) return;
                                 const auto& c = *model.capabilities;
                                 update_cached_model_capabilities(services, loaded_key, c.streaming, c.translate,
                                                                  c.lang_detect, c.languages);
                               });
}

std::expected<ModelUnloadResult, std::string> unload_model(const config::AppServices& services, const std::string& key) {
  model_log()->info("Unloading model: {}", key);
  if (!services.model_manager) return std::unexpected(std::string("Model manager not initialized"));
  auto guard = services.model_manager->lock();
  if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
  asr::ModelManager* manager = asr::model_manager_in(**guard);
  if (manager == nullptr) return std::unexpected(std::string("Model manager not initialized"));
  const bool removed = manager->unload_model_backend(key);
  if (removed)
    model_log()->info("Model unloaded successfully: {}", key);
  else
    model_log()->info("Model was not loaded: {}", key);
  return ModelUnloadResult{removed, key};
}

std::expected<bool, std::string> is_model_loaded(const config::AppServices& services, const std::string& key) {
  if (!services.model_manager) return std::unexpected(std::string("Model manager not initialized"));
  auto guard = services.model_manager->lock();
  if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
  asr::ModelManager* manager = asr::model_manager_in(**guard);
  if (manager == nullptr) return std::unexpected(std::string("Model manager not initialized"));
  if (manager->loaded_count() == 0) return false;
  for (const auto& [loaded_key, model] : manager->loaded_models())
    if (loaded_key == key) return true;
  return false;
}

std::expected<ModelSwitchResult, std::string> switch_asr_model(const config::AppServices& services,
                                                               const asr::EventEmitter& app,
                                                               const std::optional<std::string>& old_model_id,
                                                               const std::string& new_model_id) {
  model_log()->info("[SwitchAsrModel] Switching from {} to {}", some_or_none(old_model_id), new_model_id);
  // A catalogue model this build cannot run is refused before the old model is let go; a file
  // of it that the user put in place by hand is loaded as any other.
  if (const auto* model = asr::unrunnable_catalog_model(new_model_id);
      model != nullptr && !check_model_available(new_model_id, std::string("transcribe_cpp"), &services)) {
    const std::string why = asr::not_on_this_platform(*model);
    model_log()->warn("[SwitchAsrModel] Refused: {}", why);
    return ModelSwitchResult{false, old_model_id, new_model_id, why};
  }
  if (old_model_id && !old_model_id->empty() && *old_model_id != new_model_id && services.model_manager) {
    auto guard = services.model_manager->lock();
    if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
    asr::ModelManager* manager = asr::model_manager_in(**guard);
    if (manager != nullptr && manager->loaded_count() != 0 && manager->find(*old_model_id)) {
      model_log()->info("[SwitchAsrModel] Unloading old model: {}", *old_model_id);
      (void)manager->unload_model_backend(*old_model_id);
    }
  }

  ModelSwitchResult result{false, old_model_id, new_model_id, std::nullopt};
  auto loaded = load_asr_model(services, std::string(new_model_id), false);
  if (!loaded) {
    model_log()->error("[SwitchAsrModel] Error loading model: {}", loaded.error());
    if (app) app("asr-model-load-failed", failed_payload(new_model_id, loaded.error()));
    result.error = loaded.error();
    return result;
  }
  if (!loaded->success) {
    model_log()->warn("[SwitchAsrModel] Failed to load new model: {}", some_or_none(loaded->error));
    const std::string error = loaded->error.value_or(std::string());
    if (app) app("asr-model-load-failed", failed_payload(new_model_id, error));
    result.error = loaded->error;
    return result;
  }
  model_log()->info("[SwitchAsrModel] Successfully switched to model: {}", new_model_id);
  result.success = true;
  return result;
}

}  // namespace pelzan::models
