#include "dictation/loop_services.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "asr/gguf_capabilities.hpp"
#include "audio/streaming_asr.hpp"
#include "config/log_settings.hpp"

namespace pelzan::dictation {
namespace {

namespace fw = framework;

class AppEmitter final : public audio::EventEmitter {
 public:
  explicit AppEmitter(fw::WeakApp app) : app_(std::move(app)) {}
  std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload_json) override {
    auto app = app_.upgrade();
    if (!app) return std::unexpected(std::string("the application has ended"));
    return app->emit_json(event, std::move(payload_json));
  }
  std::expected<void, std::string> emit_to_window(std::string_view label, std::string_view event,
                                                 std::string payload_json) override {
    auto app = app_.upgrade();
    if (!app) return std::unexpected(std::string("the application has ended"));
    return app->emit_json_to(fw::EventTarget::window(std::string(label)), event, std::move(payload_json));
  }

 private:
  fw::WeakApp app_;
};

}  // namespace

std::shared_ptr<audio::EventEmitter> app_event_emitter(const fw::App& app) {
  return std::make_shared<AppEmitter>(app.downgrade());
}

asr::EventEmitter app_model_events(const fw::App& app) {
  fw::WeakApp weak = app.downgrade();
  return [weak](std::string_view event, const std::string& payload) {
    if (auto a = weak.upgrade()) (void)a->emit_json(event, payload);
  };
}

std::expected<std::string, std::string> CapturedAudioRecogniser::transcribe(std::span<const float> samples,
                                                                            std::string_view scene_id) {
  return transcribe_segment(samples, scene_id, {});
}

std::expected<std::string, std::string> CapturedAudioRecogniser::transcribe_segment(std::span<const float> samples,
                                                                                    std::string_view scene_id,
                                                                                    const audio::SegmentRun& run) {
  auto r = transcribe_captured_audio(services_, samples, scene_id, env_, {.goes_on = run.goes_on, .cancel = run.cancel});
  if (!r) return std::unexpected(std::move(r.error()));
  if (performance_) {
    // Recorded only once the recording it is of is kept (run.ledger): a recording cancelled
    // (a press told unheld, a chord, Escape) leaves no figures of its audio.
    auto record = [performance = performance_, model = r->model_id, device = r->device,
                   audio_secs = static_cast<double>(r->audio_ms) / 1000.0,
                   transcribe_secs = static_cast<double>(r->transcribe_ms) / 1000.0] {
      history::record_transcribe_sample(*performance, model, device, audio_secs, transcribe_secs);
    };
    if (run.ledger)
      run.ledger->file(std::move(record));
    else
      record();
  }
  return std::move(r->text);
}

std::optional<std::string> resolve_scene_model_path(asr::ModelManager& manager, std::string_view scene_id) {
  std::string key;
  {
    auto cfg = manager.config()->lock();
    if (!cfg) return std::nullopt;
    const config::AppConfig& c = **cfg;
    if (!c.global_model_config.asr_model.model_id.empty()) {
      key = c.global_model_config.asr_model.file_id();
    } else {
      auto it = std::find_if(c.scenes.begin(), c.scenes.end(), [&](const config::Scene& s) { return s.id == scene_id; });
      if (it == c.scenes.end()) return std::nullopt;
      key = it->model.file_id();
    }
  }
  auto model = manager.get_model_config(key);
  if (!model || !model->path) return std::nullopt;
  return *model->path;
}

audio::LoopServices make_loop_services(LoopServicesSetup setup) {
  audio::LoopServices out;
  const config::AppServices services = setup.services;
  const RecognitionEnvironment env = setup.recognition;
  auto clock = env.clock ? env.clock : core::system_clock();

  out.recogniser = std::make_shared<CapturedAudioRecogniser>(services, env, std::move(setup.performance));

  if (auto mode = setup.streaming_mode) {
    out.streaming_switch = [mode]() -> std::optional<bool> {
      auto g = mode->lock();
      if (!g) return std::nullopt;
      return **g;
    };
  }

  if (auto slot = services.model_manager) {
    out.scene_model_streams = [slot](std::string_view scene_id) -> std::optional<bool> {
      std::optional<std::string> path;
      {
        auto g = slot->lock();
        if (!g) return std::nullopt;
        auto* manager = asr::model_manager_in(**g);
        if (manager == nullptr) return std::nullopt;
        path = resolve_scene_model_path(*manager, scene_id);
      }
      if (!path) return std::nullopt;
      const auto caps = asr::read_gguf_capabilities(*path);
      config::log_target("pelzan::audio::capture")
          ->info("[Capture] Model capabilities detected: arch={}, streaming={}, path={}",
                 asr::model_family_display_name(caps), caps.streaming.value_or(false),
                 *path);
      return caps.streaming.value_or(false);
    };
    out.prepare_scene_model = [slot, events = env.events, clock](std::string_view scene_id,
                                                                 std::optional<std::uint64_t> session) {
      warm_global_asr_model(*slot, scene_id, events, session, *clock);
    };
    out.refresh_session = [slot] {
      auto g = slot->lock();
      if (!g) return;
      auto* manager = asr::model_manager_in(**g);
      if (manager == nullptr) return;
      auto key = manager->global_asr_model_key();
      if (!key) return;
      if (auto model = manager->find(*key)) (void)asr::recreate_session(model->backend.transcribe_cpp());
    };
  }

  // A streaming recording runs the capture loop's own streaming worker over the model manager;
  // an explicit starter (tests, other hosts) takes its place.
  if (setup.start_streaming_worker)
    out.start_streaming_worker = std::move(setup.start_streaming_worker);
  else if (services.model_manager)
    out.streaming_models = audio::make_streaming_model_source(services.model_manager);
  return out;
}

}  // namespace pelzan::dictation
