// The shell's default hooks over the modules it reaches directly. The capture pre-initialisation
// belongs to the dictation session; the program installs it (program.cpp).
#include "app/shell.hpp"
#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "audio/recording_cues.hpp"

namespace pelzan::app {

namespace fw = framework;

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
  return h;
}

}  // namespace pelzan::app
