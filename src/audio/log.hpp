// The loggers of the audio module's channels, each shared by the sources that write to it.
#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "config/log_settings.hpp"

namespace pelzan::audio {

// "pelzan::audio::capture": the microphone, the capture loop, segments and the stop.
inline const std::shared_ptr<spdlog::logger>& capture_log() {
  static const auto l = config::log_target("pelzan::audio::capture");
  return l;
}

// "pelzan::audio::devices": device selection and the level test.
inline const std::shared_ptr<spdlog::logger>& devices_log() {
  static const auto l = config::log_target("pelzan::audio::devices");
  return l;
}

// "pelzan::audio::streaming": the streaming worker and its recognition tasks.
inline const std::shared_ptr<spdlog::logger>& streaming_log() {
  static const auto l = config::log_target("pelzan::audio::streaming");
  return l;
}

}  // namespace pelzan::audio
