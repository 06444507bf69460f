// The recognition call every piece of dictated speech passes through, and the file
// recognition of `transcribe_audio`.
//
//   transcribe_captured_audio   one captured buffer (16 kHz mono floats) → CapturedTranscript:
//                               the global model through the model manager; when no local
//                               model can be had, the cloud endpoint of the signed-in account;
//                               then script conversion and the dictionary correction.
//   acquire_global_asr_model    the global model, loaded on demand, with the loading events.
//   warm_global_asr_model       the same for its side effect, with one timing line.
//   post_process_transcript     script conversion of the text and the segments, then the
//                               dictionary correction of the text.
//   transcribe_audio            a WAV file through the local model only.
//   cleanup_all_resources       empties the model-manager slot.
//
// Lock order: the model-manager slot, then the configuration; this module never waits for the
// slot while it holds the configuration. Log target "pelzan::commands::transcribe".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asr/model_manager.hpp"
#include "asr/recognition_result.hpp"
#include "config/app_config.hpp"
#include "config/http_client.hpp"
#include "config/services.hpp"
#include "core/clock.hpp"
#include "core/json/codec.hpp"
#include "dictation/cloud_asr.hpp"

namespace pelzan::dictation {

// The correction of recognised text with the user dictionary. dictionary_correction() is the
// dictionary module's matcher, taken wherever no correction is given; pass_through_correction()
// leaves the text as it is.
class DictionaryCorrection {
 public:
  virtual ~DictionaryCorrection() = default;
  // Called only for an enabled dictionary with entries.
  virtual std::string correct(std::string text, const config::UserDictionary& dictionary) const = 0;
};
std::shared_ptr<const DictionaryCorrection> pass_through_correction();
std::shared_ptr<const DictionaryCorrection> dictionary_correction();

// What the recognition call reaches besides the configuration and the model manager. Every
// member may be left empty for its default.
struct RecognitionEnvironment {
  std::shared_ptr<const core::Clock> clock;                  // default: the system clock
  std::shared_ptr<const CloudSession> session;               // default: the cloud account's session
  std::shared_ptr<const DictionaryCorrection> correction;    // default: dictionary_correction()
  std::function<std::string()> api_base;                     // default: settings::cloud_api_base()
  std::function<std::expected<config::HttpClient, std::string>()> cloud_client;  // default: cloud_asr_client()
  asr::EventEmitter events;  // the model-loading events to the windows (empty: none)
};

struct CapturedTranscript {
  std::string text;
  std::string model_id;  // the configured global model; "pelzan-cloud-asr" for the cloud
  std::string device;    // "Auto" locally, "Cloud" for the cloud
  std::uint64_t transcribe_ms = 0;
  std::uint64_t audio_ms = 0;  // samples / 16
};

std::expected<asr::LoadedModelRef, std::string> acquire_global_asr_model(asr::ModelManagerSlot& slot,
                                                                        std::string_view scene_id,
                                                                        const asr::EventEmitter& events,
                                                                        const core::Clock& clock);

void warm_global_asr_model(asr::ModelManagerSlot& slot, std::string_view scene_id, const asr::EventEmitter& events,
                           std::optional<std::uint64_t> session, const core::Clock& clock);

asr::RecognitionResult post_process_transcript(asr::RecognitionResult result, const config::UserDictionary& dictionary,
                                               std::string_view output_script,
                                               const DictionaryCorrection* correction = nullptr);

// Blocking; never called from a task of the async runtime (the cloud route blocks on the network).
std::expected<CapturedTranscript, std::string> transcribe_captured_audio(const config::AppServices& services,
                                                                        std::span<const float> samples,
                                                                        std::string_view scene_id,
                                                                        const RecognitionEnvironment& env = {},
                                                                        const asr::RunPass& pass = {});

// The argument `request` of transcribe_audio.
struct TranscribeRequest {
  std::string scene_id;
  std::string audio_path;
  std::optional<std::string> language;
  std::optional<bool> translate;
  std::optional<std::string> initial_prompt;
};

std::expected<asr::RecognitionResult, std::string> transcribe_audio(const config::AppServices& services,
                                                                   const TranscribeRequest& request,
                                                                   const RecognitionEnvironment& env = {});

std::expected<void, std::string> cleanup_all_resources(const config::AppServices& services);

}  // namespace pelzan::dictation

namespace pelzan::json {

template <>
struct Record<dictation::TranscribeRequest> {
  static constexpr std::string_view name = "TranscribeRequest";
  static constexpr auto fields = std::make_tuple(
      field("sceneId", &dictation::TranscribeRequest::scene_id), field("audioPath", &dictation::TranscribeRequest::audio_path),
      field("language", &dictation::TranscribeRequest::language).optional(),
      field("translate", &dictation::TranscribeRequest::translate).optional(),
      field("initialPrompt", &dictation::TranscribeRequest::initial_prompt).optional());
};

}  // namespace pelzan::json
