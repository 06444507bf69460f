// What the capture loop of a dictation gets from the application: the segment recogniser over
// the recognition call, the streaming switch of AppState, the scene model's streaming
// capability, the model warm-up and the session refresh after a stop; and the emitters that
// carry the audio side's and the model manager's events to the windows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture_loop.hpp"
#include "audio/events.hpp"
#include "config/services.hpp"
#include "core/lock.hpp"
#include "dictation/recognition.hpp"
#include "framework/app.hpp"
#include "history/performance.hpp"

namespace pelzan::dictation {

// Emits through the application while it lives (a weak handle: the capture object never keeps
// the application alive). "Every window" is every listener; a window label targets that window.
std::shared_ptr<audio::EventEmitter> app_event_emitter(const framework::App& app);
// The model manager's form of the same.
asr::EventEmitter app_model_events(const framework::App& app);

// The recogniser of the capture loop's tasks: transcribe_captured_audio on the application's
// services, each success recorded as a speed sample in `performance` (when given): at once for
// a run without a ledger, else once its recording is kept; unavailable without a configuration.
class CapturedAudioRecogniser final : public audio::SegmentRecogniser {
 public:
  CapturedAudioRecogniser(config::AppServices services, RecognitionEnvironment env,
                          std::shared_ptr<history::PerformanceTracker> performance = nullptr)
      : services_(std::move(services)), env_(std::move(env)), performance_(std::move(performance)) {}
  bool available() const override { return services_.config != nullptr; }
  std::expected<std::string, std::string> transcribe(std::span<const float> samples, std::string_view scene_id) override;
  std::expected<std::string, std::string> transcribe_segment(std::span<const float> samples, std::string_view scene_id,
                                                             const audio::SegmentRun& run) override;

 private:
  config::AppServices services_;
  RecognitionEnvironment env_;
  std::shared_ptr<history::PerformanceTracker> performance_;
};

// The model file of a scene's recognition model: the configured global model when one is set,
// otherwise the scene's own; nothing when there is no such model or it has no file.
std::optional<std::string> resolve_scene_model_path(asr::ModelManager& manager, std::string_view scene_id);

struct LoopServicesSetup {
  config::AppServices services;
  RecognitionEnvironment recognition;
  // AppState's streaming switch (null: the loop keeps its own value).
  std::shared_ptr<core::Poisonable<bool>> streaming_mode;
  // The recognition speed statistics the recogniser records into (null: none).
  std::shared_ptr<history::PerformanceTracker> performance;
  // Starts the streaming worker of a streaming recording; empty: the capture loop's own
  // streaming worker over the model manager of `services`.
  std::function<bool(audio::StreamReceiver, std::string, std::optional<std::uint64_t>)> start_streaming_worker;
};

audio::LoopServices make_loop_services(LoopServicesSetup setup);

}  // namespace pelzan::dictation
