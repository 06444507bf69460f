// AppServices: the managed state of the configuration module, created once at start-up and
// shared by every command and background task. Four reference-counted handles, each to a value
// behind its own lock; copies of a handle reach the same value.
#pragma once

#include <memory>
#include <vector>

#include "config/app_config.hpp"
#include "config/download_cancel.hpp"
#include "core/lock.hpp"

namespace pelzan::asr {
// One model found by the scan of the speech-model directories; owned by the recognition module.
struct AsrModelEntry;
}  // namespace pelzan::asr

namespace pelzan::config {

// What the configuration module needs of the speech-model manager; the recognition module's
// manager implements it.
class SpeechModelManager {
 public:
  virtual ~SpeechModelManager() = default;
  // Unloads every loaded recognition model other than the configured global one. The caller
  // holds the model_manager lock.
  virtual void cleanup_unused_models() = 0;
};

// The model page's list of speech models: the entries of the last directory scan and whether
// they are still current. The list is shared immutable: replace it, never change it in place.
struct AsrModelCache {
  std::shared_ptr<const std::vector<asr::AsrModelEntry>> entries;
  bool valid = false;
};

using ModelManagerSlot = std::unique_ptr<SpeechModelManager>;  // empty: no manager
using ConfigHandle = std::shared_ptr<core::Poisonable<AppConfig>>;

struct AppServices {
  std::shared_ptr<core::Poisonable<ModelManagerSlot>> model_manager;
  ConfigHandle config;
  std::shared_ptr<core::Poisonable<AsrModelCache>> asr_model_cache;
  // The registry keeps its own lock, held for one map operation at a time.
  std::shared_ptr<DownloadCancelRegistry> download_tasks;
};

// A handle to a new in-memory configuration holding `config`.
ConfigHandle make_config_handle(AppConfig config);

// AppServices around an existing configuration handle: the given manager (or none), an empty
// cache marked not current and an empty download registry.
AppServices make_app_services(ConfigHandle config, ModelManagerSlot manager = nullptr);

}  // namespace pelzan::config
