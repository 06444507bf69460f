#include "config/services.hpp"

namespace pelzan::config {

ConfigHandle make_config_handle(AppConfig config) {
  return std::make_shared<core::Poisonable<AppConfig>>(std::move(config));
}

AppServices make_app_services(ConfigHandle config, ModelManagerSlot manager) {
  AppServices s;
  s.model_manager = std::make_shared<core::Poisonable<ModelManagerSlot>>(std::move(manager));
  s.config = std::move(config);
  s.asr_model_cache = std::make_shared<core::Poisonable<AsrModelCache>>();
  s.download_tasks = std::make_shared<DownloadCancelRegistry>();
  return s;
}

}  // namespace pelzan::config
