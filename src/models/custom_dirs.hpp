// The user's extra speech-model folders (customAsrModelDirs of the configuration): list, add
// and remove. A change is saved through save_config_internal (config.json and the in-memory
// configuration) and marks the model list cache not valid; an add of a listed folder or a
// remove of an unlisted one saves nothing.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/services.hpp"

namespace pelzan::models {

// Error "Failed to lock config: {}".
std::expected<std::vector<std::string>, std::string> get_custom_asr_model_dirs(const config::AppServices& services);
std::string to_json(const std::vector<std::string>& dirs);

// True. Errors "路径不存在: {}", "路径不是文件夹: {}", "Failed to lock config: {}", the save's text.
std::expected<bool, std::string> add_custom_asr_model_dir(config::AppServices& services, const std::string& path);

// True when at least one entry was removed, false when the path was not listed.
std::expected<bool, std::string> remove_custom_asr_model_dir(config::AppServices& services, const std::string& path);

}  // namespace pelzan::models
