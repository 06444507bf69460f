// The microphone commands of the settings page: the list of microphones and the level test.
// Their bodies run over the dictation environment's audio host and the capture slot.
#include "dictation/recording_commands.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_audio(Registry& r) {
  r.bind<"list_native_microphones">([](const framework::App& app) { return dictation::list_native_microphones(app); });
  r.bind<"start_mic_level_test">([](const framework::App& app, framework::PageRef page) {
    return dictation::start_mic_level_test(app, page);
  });
  r.bind<"stop_mic_level_test">([](const framework::App& app) { dictation::stop_mic_level_test(app); });
}

}  // namespace pelzan::dispatch
