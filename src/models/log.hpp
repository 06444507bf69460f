// The loggers of the model module's channels, each shared by the sources that write to it.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::models {

// "pelzan::commands::model": the model list, custom folders and model loading.
inline const std::shared_ptr<spdlog::logger>& model_log() {
  static const auto l = config::log_target("pelzan::commands::model");
  return l;
}

// "pelzan::utils::downloader": model downloads and the paths they are stored at.
inline const std::shared_ptr<spdlog::logger>& downloader_log() {
  static const auto l = config::log_target("pelzan::utils::downloader");
  return l;
}

}  // namespace pelzan::models
