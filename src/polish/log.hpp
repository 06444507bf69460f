// The logger of the polish pipeline ("pelzan::commands::llm"), shared by its sources.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::polish {

inline spdlog::logger& llm_log() {
  static const auto l = config::log_target("pelzan::commands::llm");
  return *l;
}

}  // namespace pelzan::polish
