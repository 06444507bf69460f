// The dictation session's recording commands, the recognition of a file and the clean-up.
#include "dictation/dictation.hpp"
#include "dictation/payloads.hpp"
#include "dictation/recognition.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_dictation(Registry& r) {
  namespace d = dictation;
  r.bind<"start_vad_recording">([](const framework::App& app, framework::PageRef page, std::string scene_id,
                                   std::optional<std::string> practice_scene, std::optional<std::uint64_t> session) {
    return d::start_vad_recording(app, page, scene_id, practice_scene, session);
  });
  r.bind<"stop_vad_recording">([](const framework::App& app) { return d::stop_vad_recording(app); });
  r.bind<"cancel_recording">([](const framework::App& app) { return d::cancel_recording(app); });
  r.bind<"set_streaming_mode">([](const framework::App& app, bool enabled) { return d::set_streaming_mode(app, enabled); });
  r.bind<"preinit_audio_capture">([](const framework::App& app) { return d::preinit_audio_capture(app); });
  r.bind<"register_esc_cancel">([](const framework::App& app) { return d::register_esc_cancel(app); });
  r.bind<"unregister_esc_cancel">([](const framework::App& app) { return d::unregister_esc_cancel(app); });
  r.bind<"transcribe_audio">([](AppServices& services, d::TranscribeRequest request) {
    return d::transcribe_audio(services, request);
  });
  r.bind<"cleanup_all_resources">([](AppServices& services) { return d::cleanup_all_resources(services); });
}

}  // namespace pelzan::dispatch
