#include "audio/low_latency.hpp"

#include <spdlog/spdlog.h>

#include "audio/mic_test.hpp"
#include "config/log_settings.hpp"
#include "settings/settings.hpp"

namespace pelzan::audio {

void apply_low_latency_mode(const MicrophoneServices& services) {
  static const auto log = config::log_target("pelzan");
  const bool wanted =
      services.low_latency_preroll ? services.low_latency_preroll() : settings::load_settings().low_latency_preroll;
  if (!services.capture) return;
  auto slot = services.capture->lock();
  if (!slot) return;

  if (services.recorder_holds_microphone && services.recorder_holds_microphone()) return;
  const auto& tests = services.level_tests ? services.level_tests : level_test_registry();
  if (tests->running()) return;

  std::optional<AudioCapture>& capture = slot->get();
  if (!capture) return;
  capture->preroll_enabled()->store(wanted);
  if (wanted && !capture->worker_running()) {
    if (auto opened = capture->open()) {
      log->info("[Capture] 低延迟: microphone kept open for pre-roll");
    } else {
      log->warn("[Capture] 低延迟: could not open microphone: {}", opened.error());
    }
  } else if (!wanted && capture->worker_running() && !capture->recording() &&
             !(services.press_needs_microphone && services.press_needs_microphone())) {
    capture->close_microphone();
    log->info("[Capture] 低延迟 off: idle microphone released");
  }
}

}  // namespace pelzan::audio
