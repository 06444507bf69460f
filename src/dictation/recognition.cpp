#include "dictation/recognition.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dictation/log.hpp"
#include "dictionary/matcher.hpp"
#include "dictation/script_convert.hpp"
#include "dictation/wav.hpp"
#include "settings/settings.hpp"

namespace pelzan::dictation {
namespace {

std::uint64_t ms_between(core::SteadyTime from, core::SteadyTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string opt_session(std::optional<std::uint64_t> s) { return s ? fmt::format("Some({})", *s) : "None"; }

std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void emit(const asr::EventEmitter& events, std::string_view name, const nlohmann::ordered_json& payload) {
  if (events) events(name, payload.dump());
}

class PassThrough final : public DictionaryCorrection {
 public:
  std::string correct(std::string text, const config::UserDictionary&) const override { return text; }
};

// The dictionary module's matcher, built for the one text and dropped.
class MatcherCorrection final : public DictionaryCorrection {
 public:
  std::string correct(std::string text, const config::UserDictionary& dictionary) const override {
    const auto matcher = dictionary::build_dictionary_matcher(dictionary.entries, dictionary.threshold);
    return dictionary::correct_text_with_dictionary(matcher, text);
  }
};

// The settings the captured-audio call copies under the configuration lock.
struct Settings {
  std::string model_id;
  std::string language;
  config::UserDictionary dictionary;
  std::string output_script;
};

}  // namespace

std::shared_ptr<const DictionaryCorrection> pass_through_correction() {
  static const auto c = std::make_shared<const PassThrough>();
  return c;
}

std::shared_ptr<const DictionaryCorrection> dictionary_correction() {
  static const auto c = std::make_shared<const MatcherCorrection>();
  return c;
}

std::expected<asr::LoadedModelRef, std::string> acquire_global_asr_model(asr::ModelManagerSlot& slot,
                                                                        std::string_view scene_id,
                                                                        const asr::EventEmitter& events,
                                                                        const core::Clock& clock) {
  std::string key;
  bool loaded = false;
  {
    const auto asked = clock.now();
    auto guard = slot.lock();
    if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
    const std::uint64_t waited = ms_between(asked, clock.now());
    if (waited > 5) transcribe_log()->info("[Transcribe] 🟡 ModelManager 锁等待: {}ms", waited);
    asr::ModelManager* manager = asr::model_manager_in(**guard);
    if (manager == nullptr) return std::unexpected(std::string("Model manager not initialized"));
    auto global = manager->global_asr_model_key();
    if (!global) return std::unexpected(global.error());
    key = std::move(*global);
    loaded = manager->find(key) != nullptr;
  }
  if (!loaded) {
    transcribe_log()->info("[Transcribe] Model {} not loaded, sending loading event", key);
    emit(events, "asr-model-loading", {{"modelId", key}});
  }
  // The manager releases the slot while a backend is created, so recognitions of a model that
  // is already loaded do not wait for a load.
  auto model = asr::get_global_asr_model_in_slot(slot, scene_id);
  if (!model) {
    if (!loaded) emit(events, "asr-model-load-failed", {{"modelId", key}, {"error", model.error()}});
    return std::unexpected("Failed to get model: " + model.error());
  }
  if (!loaded) {
    transcribe_log()->info("[Transcribe] Model {} loaded successfully", key);
    emit(events, "asr-model-loaded", {{"modelId", key}});
  }
  return std::move(*model);
}

void warm_global_asr_model(asr::ModelManagerSlot& slot, std::string_view scene_id, const asr::EventEmitter& events,
                           std::optional<std::uint64_t> session, const core::Clock& clock) {
  const auto started = clock.now();
  const bool ok = acquire_global_asr_model(slot, scene_id, events, clock).has_value();
  transcribe_log()->info("[voice-timing] session={} event=model_ready ok={} at_ms={} elapsed_ms={}",
                         opt_session(session), ok, asr::unix_millis_or_zero(clock), ms_between(started, clock.now()));
}

asr::RecognitionResult post_process_transcript(asr::RecognitionResult result, const config::UserDictionary& dictionary,
                                               std::string_view output_script,
                                               const DictionaryCorrection* correction) {
  transcribe_log()->debug("[Transcribe] 检测语言字段: {}, 文本是否含中文: {}, 输出文字: {}",
                          result.language ? *result.language : std::string("unknown"), contains_chinese(result.text),
                          output_script);
  result.text = convert_output_script(std::move(result.text), output_script);
  if (dictionary.enabled && !dictionary.entries.empty()) {
    transcribe_log()->info("[Transcribe] 应用用户词典后处理修正，词条数: {}", dictionary.entries.size());
    if (correction == nullptr) correction = dictionary_correction().get();
    result.text = correction->correct(std::move(result.text), dictionary);
    transcribe_log()->info("[Transcribe] 词典修正完成");
  }
  for (auto& segment : result.segments) segment.text = convert_output_script(std::move(segment.text), output_script);
  return result;
}

std::expected<CapturedTranscript, std::string> transcribe_captured_audio(const config::AppServices& services,
                                                                        std::span<const float> samples,
                                                                        std::string_view scene_id,
                                                                        const RecognitionEnvironment& env,
                                                                        const asr::RunPass& pass) {
  const core::Clock& clock = env.clock ? *env.clock : *core::system_clock();
  const auto t0 = clock.now();
  const std::uint64_t audio_ms = samples.size() / 16;
  transcribe_log()->debug("[Transcribe] 🔵 开始识别: {} 样本, 时长 {}ms, 场景 {}", samples.size(), audio_ms, scene_id);

  Settings s;
  {
    if (!services.config) return std::unexpected(std::string("Failed to lock config: no configuration"));
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected("Failed to lock config: " + cfg.error());
    const config::AppConfig& c = **cfg;
    s.model_id = c.global_model_config.asr_model.model_id;
    if (auto it = c.model_language_prefs.find(s.model_id); it != c.model_language_prefs.end()) {
      s.language = it->second;
    } else {
      s.language = "auto";
      transcribe_log()->debug("[Transcribe] 模型 {} 没有语言偏好，使用 auto", s.model_id);
    }
    s.dictionary = c.user_dictionary;
    s.output_script = c.output_script;
  }
  transcribe_log()->debug("[Transcribe] 使用语言: {} for 全局 ASR 模型 {}", s.language, s.model_id);

  const DictionaryCorrection* correction = env.correction ? env.correction.get() : dictionary_correction().get();
  CapturedTranscript out;
  out.audio_ms = audio_ms;

  std::expected<asr::LoadedModelRef, std::string> backend =
      services.model_manager ? acquire_global_asr_model(*services.model_manager, scene_id, env.events, clock)
                             : std::unexpected(std::string("Model manager not initialized"));
  if (backend) {
    (*backend)->touch(clock);
    const auto t1 = clock.now();
    auto run = asr::transcribe_cpp_run((*backend)->backend.transcribe_cpp(), samples,
                                       {.language = s.language, .pass = pass});
    if (!run) return std::unexpected("Transcription failed: " + run.error());
    out.transcribe_ms = ms_between(t1, clock.now());
    out.text = post_process_transcript(std::move(*run), s.dictionary, s.output_script, correction).text;
    out.model_id = s.model_id;
    out.device = "Auto";
  } else {
    const std::string& reason = backend.error();
    transcribe_log()->info("[Transcribe] Local model unavailable ({}); falling back to Cloud ASR", reason);
    const auto t1 = clock.now();
    auto cloud = [&]() -> std::expected<std::string, std::string> {
      const auto session = env.session ? env.session : account_session();
      auto token = session->token();
      if (!token) return std::unexpected(std::string("CLOUD_ASR_UNAUTHENTICATED"));
      auto client = env.cloud_client ? env.cloud_client() : cloud_asr_client();
      if (!client) return std::unexpected("CLOUD_ASR_CLIENT_ERROR: " + client.error());
      const std::string base = env.api_base ? env.api_base() : settings::cloud_api_base();
      CloudUpload upload{.url = base + std::string(kCloudAsrPath),
                         .token = std::move(*token),
                         .language = cloud_language_header(s.language),
                         .body = encode_upload_wav(samples),
                         .client = std::move(*client)};
      return cloud_transcribe_upload(upload);
    }();
    if (!cloud) return std::unexpected(fmt::format("{}; cloud ASR failed: {}", reason, cloud.error()));
    out.transcribe_ms = ms_between(t1, clock.now());
    asr::RecognitionResult built{.text = std::move(*cloud), .language = s.language, .segments = {}};
    out.text = post_process_transcript(std::move(built), s.dictionary, s.output_script, correction).text;
    out.model_id = std::string(kCloudAsrModelId);
    out.device = "Cloud";
  }

  const std::uint64_t total_ms = ms_between(t0, clock.now());
  transcribe_log()->debug("[Transcribe] 🟢 识别完成 ({}): 转录 {}ms, 总计 {}ms (音频 {}ms, 比值 {:.2f}x)",
                          out.model_id, out.transcribe_ms, total_ms, audio_ms,
                          static_cast<double>(total_ms) / static_cast<double>(std::max<std::uint64_t>(audio_ms, 1)));
  return out;
}

std::expected<asr::RecognitionResult, std::string> transcribe_audio(const config::AppServices& services,
                                                                   const TranscribeRequest& request,
                                                                   const RecognitionEnvironment& env) {
  const core::Clock& clock = env.clock ? *env.clock : *core::system_clock();
  transcribe_log()->info("Transcribing audio: {} for scene: {}", request.audio_path, request.scene_id);
  auto samples = decode_wav_file(request.audio_path);
  if (!samples) return std::unexpected(samples.error());
  transcribe_log()->info("Audio decoded: {} samples", samples->size());

  if (!services.model_manager) return std::unexpected(std::string("Model manager not initialized"));
  auto model = asr::get_global_asr_model_in_slot(*services.model_manager, request.scene_id);
  if (!model) {
    const std::string& e = model.error();
    // The slot's own failures keep their texts; a failed lookup or load is wrapped.
    if (e.starts_with("Failed to lock model manager: ") || e == "Model manager not initialized")
      return std::unexpected(e);
    return std::unexpected("Failed to get model: " + e);
  }
  (*model)->touch(clock);

  std::string language;
  if (request.language) {
    language = *request.language;
    transcribe_log()->info("[Transcribe] 使用请求指定的语言: {}", language);
  } else {
    if (!services.config) return std::unexpected(std::string("Failed to lock config: no configuration"));
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected("Failed to lock config: " + cfg.error());
    const std::string& id = (*cfg)->global_model_config.asr_model.model_id;
    if (auto it = (*cfg)->model_language_prefs.find(id); it != (*cfg)->model_language_prefs.end()) {
      language = it->second;
    } else {
      transcribe_log()->info("[Transcribe] 模型 {} 没有语言偏好，使用 auto", id);
      language = "auto";
    }
  }
  transcribe_log()->info("[Transcribe] 最终使用语言: {}", language);

  asr::TranscribeOptions options{.language = language, .initial_prompt = request.initial_prompt,
                                 .translate = request.translate.value_or(false)};
  auto result = asr::transcribe_cpp_run((*model)->backend.transcribe_cpp(), *samples, options);
  if (!result) return std::unexpected("Transcription failed: " + result.error());
  transcribe_log()->info("Transcription complete: {} chars", utf8_chars(result->text));

  config::UserDictionary dictionary;
  std::string output_script;
  {
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected("Failed to lock config: " + cfg.error());
    dictionary = (*cfg)->user_dictionary;
    output_script = (*cfg)->output_script;
  }
  return post_process_transcript(std::move(*result), dictionary, output_script,
                                 env.correction ? env.correction.get() : nullptr);
}

std::expected<void, std::string> cleanup_all_resources(const config::AppServices& services) {
  transcribe_log()->info("[Cleanup] 开始显式清理所有资源...");
  if (services.model_manager) {
    config::ModelManagerSlot taken;
    {
      auto guard = services.model_manager->lock();
      if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
      taken = std::move(**guard);
    }
    if (auto* manager = asr::model_manager_in(taken)) {
      transcribe_log()->info("[Cleanup] 清理 {} 个已加载模型", manager->loaded_count());
      taken.reset();
      transcribe_log()->info("[Cleanup] ModelManager 已清理");
    } else {
      transcribe_log()->info("[Cleanup] ModelManager 未初始化，跳过清理");
    }
  } else {
    transcribe_log()->info("[Cleanup] ModelManager 未初始化，跳过清理");
  }
  transcribe_log()->info("[Cleanup] 所有资源清理完成");
  return {};
}

}  // namespace pelzan::dictation
