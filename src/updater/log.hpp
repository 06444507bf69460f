// The updater's logger ("pelzan::updater"), shared by the check and the install.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::updater {

inline std::shared_ptr<spdlog::logger> updater_log() {
  static auto logger = config::log_target("pelzan::updater");
  return logger;
}

}  // namespace pelzan::updater
