// The model manager: the process's registry of loaded speech-recognition models. It maps a
// model key ("id" or "id-quant") to a shared LoadedModel, finds a model's file among the
// scanned model directories or the built-in presets (the file of the asked-for quantisation),
// loads it into a TranscribeCppBackend, keeps the configured global model loaded and unloads
// models that are idle or no longer configured.
//
// There is one manager per process, in the model-manager slot of AppServices (a lock around
// an optional manager). The member functions expect the caller to hold that lock. The *_in_slot
// functions take the lock themselves and release it while a backend is being created (a load
// takes seconds), so recognitions of loaded models, the model commands and the idle checker do
// not wait for it; a second request for a key being loaded waits for that load instead of
// loading again.
//
// Shared records: every user holds its own reference to a LoadedModel while it works and
// stores the time of use first (touch); a model removed from the table stays usable by the
// users that still hold it and is released with the last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "asr/gguf_capabilities.hpp"
#include "asr/model_list_entry.hpp"
#include "asr/model_record.hpp"
#include "asr/transcribe_backend.hpp"
#include "config/services.hpp"
#include "core/clock.hpp"
#include "core/json/codec.hpp"
#include "core/lock.hpp"

namespace pelzan::asr {

// What the manager needs of the application handle: emit an event with a compact JSON
// payload to every window. A refused event is dropped by the emitter.
using EventEmitter = std::function<void(std::string_view event, const std::string& payload_json)>;

struct LoadedModel {
  LoadedModel(BackendEnum b, std::optional<std::string> p, std::optional<GgufCapabilities> c, core::SteadyTime at,
              std::uint64_t used_ms, std::uint64_t mb)
      : backend(std::move(b)), path(std::move(p)), capabilities(std::move(c)), loaded_at(at), last_used_ms(used_ms),
        memory_mb(mb) {}

  BackendEnum backend;
  std::optional<std::string> path;
  std::optional<GgufCapabilities> capabilities;
  core::SteadyTime loaded_at;
  std::atomic<std::uint64_t> last_used_ms;  // wall-clock Unix milliseconds of the last use
  std::uint64_t memory_mb;

  // Stores the clock's Unix milliseconds (0 before the epoch) as the last use.
  void touch(const core::Clock& clock);
};
using LoadedModelRef = std::shared_ptr<LoadedModel>;

// Unix milliseconds of the wall clock, 0 before the epoch.
std::uint64_t unix_millis_or_zero(const core::Clock& clock);

struct ModelManagerOptions {
  // Time of use and idle time; default: the system clock.
  std::shared_ptr<const core::Clock> clock;
  // The model directories' entries; default: scan_asr_model_dirs() with the process cache.
  std::function<std::vector<AsrModelEntry>()> scan;
  // The last resort of the file search for an entry with neither path nor file name: the
  // model download commands' lookup of a model's file. Default: models_dir()/id when it exists.
  std::function<std::expected<std::string, std::string>(std::string_view model_id)> get_model_path;
};

class ModelManager final : public config::SpeechModelManager {
 public:
  explicit ModelManager(config::ConfigHandle config, ModelManagerOptions options = {});
  ~ModelManager() override;
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // The global model's key (possibly empty), or the configuration lock's error text.
  std::expected<std::string, std::string> global_asr_model_key() const;
  // The global model, loaded on demand (everything else is unloaded first).
  std::expected<LoadedModelRef, std::string> get_global_asr_model(std::string_view scene_id);
  // The model of `key`, loaded when it is not. The flag changes nothing: no memory check exists.
  std::expected<LoadedModelRef, std::string> load_model_backend(const std::string& key, bool skip_memory_check = false);
  // True when a model was loaded under `key` and has been removed.
  bool unload_model_backend(const std::string& key);
  // Removes the models no user holds that were last used more than `timeout_secs` ago; the
  // removed keys in removal order. A time-out of 0 removes nothing.
  std::vector<std::string> unload_idle_models(std::uint64_t timeout_secs);
  // Removes every loaded model whose key is not the global model's key.
  void cleanup_unused_models() override;
  // Loads the global model at start-up with the events asr-model-loading, asr-model-loaded or
  // asr-model-load-failed (none without an emitter). The loaded key, the empty text when no
  // global model is configured, or the failure text.
  std::expected<std::string, std::string> preload_global_asr_model(const EventEmitter& app = {});

  // The Model to load for `key`: the scan results first, then the built-in presets.
  std::expected<Model, std::string> get_model_config(const std::string& key) const;
  // The Model of a list entry with the file of `quant` (lower-case tag) or, without one, its
  // default file; nothing when no usable file is found.
  std::optional<Model> preset_to_model(const AsrModelEntry& entry, const std::optional<std::string>& quant) const;

  // The table. A reference handed out counts as a holder for the idle rule while it lives.
  LoadedModelRef find(std::string_view key) const;
  std::size_t loaded_count() const { return loaded_.size(); }
  std::vector<std::pair<std::string, LoadedModelRef>> loaded_models() const;

  const core::Clock& clock() const { return *clock_; }
  const config::ConfigHandle& config() const { return config_; }

  struct LoadPlan {
    std::string key;
    Model model;
    std::filesystem::path path;
  };
  struct InFlight;

 private:
  friend struct SlotAccess;
  // Steps under the table's lock before a backend is created: the loaded record, or what to
  // load.
  std::expected<std::variant<LoadedModelRef, LoadPlan>, std::string> prepare_load(const std::string& key) const;
  static LoadedModelRef make_record(const LoadPlan& plan, std::unique_ptr<TranscribeCppBackend> backend,
                                    const core::Clock& clock);
  LoadedModelRef commit_load(const LoadPlan& plan, std::unique_ptr<TranscribeCppBackend> backend);

  config::ConfigHandle config_;
  std::shared_ptr<const core::Clock> clock_;
  std::function<std::vector<AsrModelEntry>()> scan_;
  std::function<std::expected<std::string, std::string>(std::string_view)> get_model_path_;
  std::unordered_map<std::string, LoadedModelRef> loaded_;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
};

// Creates the backend of a plan (no lock is needed): the checks of the file and
// transcribe_cpp_create with Auto and device 0.
std::expected<std::unique_ptr<TranscribeCppBackend>, std::string> create_planned_backend(
    const ModelManager::LoadPlan& plan);

// ---- the slot ---------------------------------------------------------------------------------

using ModelManagerSlot = core::Poisonable<config::ModelManagerSlot>;

// The manager held in a slot value, or null.
ModelManager* model_manager_in(const config::ModelManagerSlot& slot);

// A slot holding a new manager over `config`, with nothing loaded.
std::shared_ptr<ModelManagerSlot> init_model_manager(config::ConfigHandle config, ModelManagerOptions options = {});

// load_model_backend, with the slot lock released while the backend is created. Errors, besides
// the load's: "Failed to lock model manager: {}", "Model manager not initialized".
std::expected<LoadedModelRef, std::string> load_model_in_slot(ModelManagerSlot& slot, const std::string& key,
                                                             bool skip_memory_check = false);
// get_global_asr_model, likewise.
std::expected<LoadedModelRef, std::string> get_global_asr_model_in_slot(ModelManagerSlot& slot,
                                                                       std::string_view scene_id);
// preload_global_asr_model, likewise.
std::expected<std::string, std::string> preload_global_asr_model_in_slot(ModelManagerSlot& slot,
                                                                        const EventEmitter& app = {});

// ---- load_model_by_id -----------------------------------------------------------------------

struct ModelLoadResult {
  bool success = false;
  std::string model_id;
  std::optional<std::string> error;
  bool operator==(const ModelLoadResult&) const = default;
};

// Called after a successful load with the key and the loaded model (the model list's
// capability update hooks in here).
using ModelLoadedHook = std::function<void(const std::string& key, const LoadedModel& model)>;

// The command load_model_by_id (the model commands' load_asr_model): loads `model_id` and
// answers the outcome; a failed load is a result with success false. Errors: "Failed to lock
// model manager: {}", "Model manager not initialized".
std::expected<ModelLoadResult, std::string> load_model_by_id(const config::AppServices& services,
                                                             const std::string& model_id,
                                                             std::optional<bool> skip_memory_check,
                                                             const ModelLoadedHook& on_loaded = {});

// {"success":…,"model_id":…,"error":…}
std::string to_json(const ModelLoadResult& result);

// ---- helpers ----------------------------------------------------------------------------------

// Total size in bytes of the regular files below `dir`; symbolic links count 0 and are not
// followed; unreadable entries are skipped.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);

}  // namespace pelzan::asr

namespace pelzan::json {

template <>
struct Record<asr::ModelLoadResult> {
  static constexpr std::string_view name = "ModelLoadResult";
  static constexpr auto fields = std::make_tuple(field("success", &asr::ModelLoadResult::success),
                                                 field("model_id", &asr::ModelLoadResult::model_id),
                                                 field("error", &asr::ModelLoadResult::error).optional());
};

}  // namespace pelzan::json
