// The framework's log lines go to the logger "pelzan::framework" when the application has
// made one, otherwise to the default logger.
#pragma once

#include <spdlog/spdlog.h>

namespace pelzan::framework::detail {

inline spdlog::logger& log() {
  if (auto l = spdlog::get("pelzan::framework")) return *l;
  return *spdlog::default_logger_raw();
}

}  // namespace pelzan::framework::detail
