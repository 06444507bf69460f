// The streaming worker's recognition side over the real recognition backend: the model
// manager's slot of AppServices as a StreamingModelSource, its loaded models as StreamingModels
// (BackendEnum::with_stream, which holds the session lock for the whole stream) and the
// backend's TranscribeStream as the RecognitionStream.
//
//   LoopServices services;
//   services.streaming_models = make_streaming_model_source(app_services.model_manager);
//
// Kept apart from the capture loop's own library so that the loop does not depend on the
// recognition module (target pelzan_audio_streaming_asr).
#pragma once

#include <memory>

#include "audio/streaming_worker.hpp"
#include "config/services.hpp"
#include "core/lock.hpp"

namespace pelzan::audio {

// A null slot behaves as a slot without a manager ("ModelManager not available").
std::shared_ptr<StreamingModelSource> make_streaming_model_source(
    std::shared_ptr<core::Poisonable<config::ModelManagerSlot>> slot);

}  // namespace pelzan::audio
