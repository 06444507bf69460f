// The loggers of the dictation module's channels, each shared by the sources that write to it.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::dictation {

// "pelzan::commands::pelzan": the review card, its commit and copy, the event log and metrics.
inline spdlog::logger& commands_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan");
  return *logger;
}

// "pelzan::commands::pelzan_direct": direct insertion into the focused application.
inline spdlog::logger& direct_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan_direct");
  return *logger;
}

// "pelzan::commands::transcribe": the recognition call and the script conversion of its text.
inline const std::shared_ptr<spdlog::logger>& transcribe_log() {
  static const auto l = config::log_target("pelzan::commands::transcribe");
  return l;
}

}  // namespace pelzan::dictation
