// The memory module's logger ("pelzan::commands::pelzan_memory"), shared by its sources.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::memory {

inline std::shared_ptr<spdlog::logger> memory_log() { return config::log_target("pelzan::commands::pelzan_memory"); }

}  // namespace pelzan::memory
