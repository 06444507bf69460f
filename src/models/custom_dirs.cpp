#include "models/custom_dirs.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "config/config_file.hpp"
#include "models/log.hpp"
#include "models/model_list.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;

std::expected<config::AppConfig, std::string> copy_config(const config::AppServices& services) {
  auto guard = services.config->lock();
  if (!guard) return std::unexpected("Failed to lock config: " + guard.error());
  return **guard;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> get_custom_asr_model_dirs(const config::AppServices& services) {
  auto guard = services.config->lock();
  if (!guard) return std::unexpected("Failed to lock config: " + guard.error());
  auto dirs = (*guard)->custom_asr_model_dirs;
  model_log()->info("[CustomDirs] Retrieved {} custom ASR model directories", dirs.size());
  return dirs;
}

std::string to_json(const std::vector<std::string>& dirs) { return nlohmann::json(dirs).dump(); }

std::expected<bool, std::string> add_custom_asr_model_dir(config::AppServices& services, const std::string& path) {
  model_log()->info("[CustomDirs] Adding custom ASR model directory: {}", path);
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    model_log()->error("[CustomDirs] Path does not exist: {}", path);
    return std::unexpected("路径不存在: " + path);
  }
  if (!fs::is_directory(st)) {
    model_log()->error("[CustomDirs] Path is not a directory: {}", path);
    return std::unexpected("路径不是文件夹: " + path);
  }
  auto cfg = copy_config(services);
  if (!cfg) return std::unexpected(cfg.error());
  auto& dirs = cfg->custom_asr_model_dirs;
  if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) {
    model_log()->info("[CustomDirs] Directory already in list: {}", path);
    return true;
  }
  dirs.push_back(path);
  model_log()->info("[CustomDirs] Added directory: {}", path);
  if (auto saved = config::save_config_internal(*cfg, services); !saved) return std::unexpected(saved.error());
  model_log()->info("[CustomDirs] Configuration saved successfully");
  invalidate_model_cache(services);
  return true;
}

std::expected<bool, std::string> remove_custom_asr_model_dir(config::AppServices& services, const std::string& path) {
  model_log()->info("[CustomDirs] Removing custom ASR model directory: {}", path);
  auto cfg = copy_config(services);
  if (!cfg) return std::unexpected(cfg.error());
  auto& dirs = cfg->custom_asr_model_dirs;
  const auto removed = std::erase(dirs, path);
  if (removed == 0) {
    model_log()->info("[CustomDirs] Directory not found in list: {}", path);
    return false;
  }
  model_log()->info("[CustomDirs] Removed directory: {}", path);
  if (auto saved = config::save_config_internal(*cfg, services); !saved) return std::unexpected(saved.error());
  model_log()->info("[CustomDirs] Configuration saved successfully");
  invalidate_model_cache(services);
  return true;
}

}  // namespace pelzan::models
