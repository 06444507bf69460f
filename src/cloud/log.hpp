// The loggers of the cloud account's commands and of the history sync, each shared by the
// sources that write to it.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "cloud/account.hpp"
#include "cloud/sync/local.hpp"
#include "config/log_settings.hpp"

namespace pelzan::cloud {

inline const std::shared_ptr<spdlog::logger>& cloud_log() {
  static const auto l = config::log_target(kCloudLogTarget);
  return l;
}

inline const std::shared_ptr<spdlog::logger>& sync_log() {
  static const auto l = config::log_target(sync::kSyncLogTarget);
  return l;
}

}  // namespace pelzan::cloud
