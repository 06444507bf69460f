// The application shell's logger ("pelzan::app"), shared by its sources.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::app {

inline std::shared_ptr<spdlog::logger> app_log() { return config::log_target("pelzan::app"); }

}  // namespace pelzan::app
