// The shell's hooks over the modules that exist, and the capture pre-initialisation.
#include <spdlog/spdlog.h>

#include "app/shell.hpp"
#include "app/state.hpp"
#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "audio/recording_cues.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"

namespace pelzan::app {

namespace fw = framework;

inline constexpr std::string_view kVadModelFile = "resources/models/silero_vad_v6.2.1_16k.onnx";

std::expected<void, std::string> preload_audio_capture(const fw::App& app, const CaptureFactory& make,
                                                       const std::function<void()>& after_fill) {
  auto log = config::log_target("pelzan::app");
  log->info("Pre-initializing audio capture (loading VAD model only)...");
  auto path = config::resolve_resource_path(kVadModelFile);
  std::filesystem::path model = path ? *path : std::filesystem::path(kVadModelFile);
  log->info("VAD model path: {}", model.string());
  auto state = app.state<AppState>();
  {
    auto slot = state->audio_capture->lock();
    if (!slot) return std::unexpected(slot.error());
    if ((*slot)->has_value()) {
      log->info("Audio capture already initialized, skipping preinit");
      return {};
    }
    if (!make) return std::unexpected(std::string("Failed to create AudioCapture: no capture environment"));
    auto capture = make(app, model);
    if (!capture) return std::unexpected("Failed to create AudioCapture: " + capture.error());
    (*slot)->emplace(std::move(*capture));
  }
  log->info("Audio capture pre-initialized successfully (VAD model loaded)");
  if (after_fill) after_fill();
  return {};
}

ShellHooks default_shell_hooks() {
  ShellHooks h;
  h.recorder_is_recording = [] { return false; };
  h.restore_muted_audio = [] { audio::restore_muted_audio(); };
  h.recover_mute_marker = [] { audio::recover_mute_marker(); };
  h.init_native_backends = [] { asr::init_native_backends(); };
  h.loaded_model_keys = [](config::ModelManagerSlot& slot) {
    std::vector<std::string> keys;
    if (auto* m = asr::model_manager_in(slot))
      for (auto& [key, model] : m->loaded_models()) keys.push_back(key);
    return keys;
  };
  h.unload_idle_models = [](config::ModelManagerSlot& slot, std::uint64_t timeout) {
    auto* m = asr::model_manager_in(slot);
    return m ? m->unload_idle_models(timeout) : std::vector<std::string>{};
  };
  h.preload_global_asr_model = [](ModelSlot& slot, const fw::App& app) {
    fw::WeakApp weak = app.downgrade();
    asr::EventEmitter emit = [weak](std::string_view event, const std::string& payload) {
      if (auto a = weak.upgrade()) (void)a->emit_json(event, payload);
    };
    return asr::preload_global_asr_model_in_slot(slot, emit);
  };
  h.preload_audio_capture = [](const fw::App& app) { return preload_audio_capture(app, CaptureFactory{}); };
  return h;
}

}  // namespace pelzan::app
