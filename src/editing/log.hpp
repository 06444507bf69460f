// The logger of the edit command and its card ("pelzan::commands::pelzan_edit").
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::editing {

inline std::shared_ptr<spdlog::logger> edit_log() { return config::log_target("pelzan::commands::pelzan_edit"); }

}  // namespace pelzan::editing
