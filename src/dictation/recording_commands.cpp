#include "dictation/recording_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "state/app_state.hpp"
#include "audio/capture_loop.hpp"
#include "audio/devices.hpp"
#include "audio/history_tap.hpp"
#include "audio/low_latency.hpp"
#include "audio/mic_test.hpp"
#include "audio/prewarm.hpp"
#include "audio/recording_cues.hpp"
#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "dictation/dictation.hpp"
#include "dictation/loop_services.hpp"
#include "state/session.hpp"
#include "framework/accelerator.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"

namespace pelzan::dictation {
namespace {

namespace fw = framework;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = config::log_target("pelzan");
  return l;
}

std::int64_t elapsed_ms(const core::Clock& clock, core::SteadyTime from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from).count();
}

std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The environment with every empty member filled with its default.
struct Resolved {
  std::shared_ptr<const DictationEnvironment> env;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<audio::EventEmitter> events;
  RecordingHooks hooks;
};

Resolved resolve(const fw::App& app) {
  Resolved r;
  r.env = dictation_environment(app);
  r.clock = r.env->clock ? r.env->clock : core::system_clock();
  r.events = r.env->events ? r.env->events : app_event_emitter(app);
  RecordingHooks h = r.env->hooks;
  if (!h.recorder_is_recording) h.recorder_is_recording = [] { return false; };
  if (!h.web_mic_is_claimed) h.web_mic_is_claimed = [] { return false; };
  if (!h.stop_mic_level_test) h.stop_mic_level_test = [] { audio::stop_mic_level_test_worker(); };
  if (!h.start_cloud_warmup) {
    auto session = r.env->session ? r.env->session : account_session();
    h.start_cloud_warmup = [session](const config::AppServices* services) {
      bool cloud_llm = false;
      if (services && services->config) {
        if (auto cfg = services->config->lock()) {
          const auto& llm = (*cfg)->global_model_config.llm;
          cloud_llm = audio::selects_cloud_language_model(llm.enabled.value_or(false), llm.provider_id, llm.model);
        }
      }
      audio::PrewarmEnvironment pe;
      pe.session_token = [session] { return session->token(); };
      audio::spawn_recording_start_task(cloud_llm, std::move(pe));
    };
  }
  if (!h.clear_cursor_context) h.clear_cursor_context = [] {};
  if (!h.detect_scene_async) h.detect_scene_async = [] {};
  if (!h.set_current_scene) h.set_current_scene = [](std::string_view) {};
  if (!h.low_latency_preroll) h.low_latency_preroll = [] { return settings::load_settings().low_latency_preroll; };
  if (!h.audio_history_enabled) h.audio_history_enabled = [](bool on) { history::audio_history_enabled(on); };
  if (!h.apply_recording_audio_mode) h.apply_recording_audio_mode = [] { audio::apply_recording_audio_mode(); };
  if (!h.restore_muted_audio) h.restore_muted_audio = [] { audio::restore_muted_audio(); };
  if (!h.request_dictation_cancel) h.request_dictation_cancel = [] {};
  if (!h.history_tap_take) h.history_tap_take = [] { (void)audio::history_tap_take(); };
  if (!h.history_tap_reset) h.history_tap_reset = [] { audio::history_tap_reset(); };
  if (!h.vad_model_path) h.vad_model_path = [] { return config::resolve_resource_path(kVadModelRelativePath); };
  if (!h.segment_transcribe) {
    h.segment_transcribe = [] {
      auto loaded = config::load_config();
      return loaded ? loaded->config.segment_transcribe : true;
    };
  }
  r.hooks = std::move(h);
  return r;
}

std::shared_ptr<audio::AudioHost> audio_host(const Resolved& r) {
  return r.env->host ? r.env->host : audio::portaudio_host();
}

// What the microphone commands outside a dictation need; the capture slot is the application
// state's.
audio::MicrophoneServices microphone_services(const state::AppState& state, const Resolved& r) {
  audio::MicrophoneServices mic;
  mic.host = audio_host(r);
  mic.events = r.events;
  mic.clock = r.clock;
  mic.capture = state.audio_capture;
  mic.recorder_holds_microphone = [h = r.hooks] { return h.recorder_is_recording() || h.web_mic_is_claimed(); };
  mic.low_latency_preroll = r.hooks.low_latency_preroll;
  return mic;
}

void emit_null(const Resolved& r, std::string_view event, bool error_level, std::string_view ok_line,
               std::string_view failed_prefix) {
  auto sent = r.events->emit_to_all(event, "null");
  if (sent) {
    log()->info("{}", ok_line);
  } else if (error_level) {
    log()->error("{}{}", failed_prefix, sent.error());
  } else {
    log()->warn("{}{}", failed_prefix, sent.error());
  }
}

std::expected<audio::AudioCapture, std::string> make_capture(const fw::App& app, const Resolved& r,
                                                             const std::filesystem::path& vad_model) {
  auto created = r.env->make_capture ? r.env->make_capture(app, vad_model) : default_capture_factory(app, vad_model);
  if (!created) return std::unexpected("Failed to create AudioCapture: " + created.error());
  return created;
}

std::string failure_text(const std::optional<audio::CaptureFailure>& f) {
  return f ? std::string(json::Words<audio::CaptureFailure>::words[static_cast<std::size_t>(*f)].second)
           : std::string("none");
}

}  // namespace

// ---- environment --------------------------------------------------------------------------------

std::shared_ptr<const DictationEnvironment> dictation_environment(const fw::App& app) {
  if (auto managed = app.try_state<DictationEnvironment>()) return managed;
  static const auto fallback = std::make_shared<const DictationEnvironment>();
  return fallback;
}

RecognitionEnvironment recognition_environment(const fw::App& app) {
  auto env = dictation_environment(app);
  RecognitionEnvironment out;
  out.clock = env->clock ? env->clock : core::system_clock();
  out.session = env->session;
  out.correction = env->correction;
  out.events = app_model_events(app);
  return out;
}

std::expected<audio::AudioCapture, std::string> default_capture_factory(const fw::App& app,
                                                                        const std::filesystem::path& vad_model) {
  auto env = dictation_environment(app);
  LoopServicesSetup setup;
  if (auto services = app.try_state<config::AppServices>()) setup.services = *services;
  if (auto state = app.try_state<state::AppState>()) setup.streaming_mode = state->streaming_mode;
  if (auto perf = app.try_state<state::PerformanceState>()) setup.performance = perf->tracker;
  setup.recognition = recognition_environment(app);
  setup.start_streaming_worker = env->start_streaming_worker;

  audio::CaptureEnvironment ce;
  ce.host = env->host ? env->host : audio::portaudio_host();
  ce.events = env->events ? env->events : app_event_emitter(app);
  ce.clock = env->clock ? env->clock : core::system_clock();
  ce.loop = audio::make_vad_capture_loop(make_loop_services(std::move(setup)));
  return audio::AudioCapture::create(std::move(ce), vad_model);
}

// ---- start ----------------------------------------------------------------------------------------

std::expected<void, std::string> start_vad_recording(const fw::App& app, const std::string& scene_id,
                                                     const std::optional<std::string>& practice_scene,
                                                     std::optional<std::uint64_t> session) {
  const Resolved r = resolve(app);
  const core::Clock& clock = *r.clock;
  const auto started = clock.now();
  auto state = app.state<state::AppState>();
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<audio::AudioCapture>& capture = **slot;

  const bool held_elsewhere = r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed();
  const bool still_recording = capture && capture->recording() && capture->worker_running();
  if (held_elsewhere || still_recording) return std::unexpected(std::string(kRecorderMicBusy));

  r.hooks.stop_mic_level_test();

  if (session && *session != 0) state::session::begin_polish_session(*session);

  if (!practice_scene) {
    auto services = app.try_state<config::AppServices>();
    r.hooks.start_cloud_warmup(services.get());
    r.hooks.clear_cursor_context();
    r.hooks.detect_scene_async();
  } else {
    r.hooks.clear_cursor_context();
    r.hooks.set_current_scene(*practice_scene);
  }
  log()->info("[TIMING] [Main] start_vad_recording 命令入口 - at: {}ms (from start: 0ms)", clock.unix_millis());

  auto vad_path = r.hooks.vad_model_path();
  if (!vad_path) return std::unexpected(vad_path.error());
  log()->info("[TIMING] [Main] 获取 VAD 模型路径后 - elapsed: {}ms", elapsed_ms(clock, started));
  log()->info("VAD model path: {}", vad_path->string());

  const bool segmented = r.hooks.segment_transcribe();
  log()->info("Segment transcription enabled: {}", segmented);

  log()->info("[TIMING] [Main] 获取/创建 AudioCapture 前 - elapsed: {}ms", elapsed_ms(clock, started));
  if (!capture) {
    auto created = make_capture(app, r, *vad_path);
    if (!created) return std::unexpected(created.error());
    capture.emplace(std::move(*created));
  }
  log()->info("[TIMING] [Main] 获取/创建 AudioCapture 后 - elapsed: {}ms", elapsed_ms(clock, started));

  emit_null(r, "microphone-initializing", false, "[TIMING] Emitted microphone-initializing event",
            "[TIMING] Failed to emit microphone-initializing event: ");

  capture->preroll_enabled()->store(r.hooks.low_latency_preroll());
  capture->set_session(session);

  log()->info("[TIMING] [Main] 开始录音（open + start）前 - elapsed: {}ms", elapsed_ms(clock, started));
  r.hooks.audio_history_enabled(!practice_scene.has_value());
  const auto open_started = clock.now();
  if (auto opened = audio::open_and_start_capture(*capture, segmented, scene_id); !opened) {
    log()->warn("[Capture] start failed: {}", opened.error().message);
    if (opened.error().discard) capture.reset();
    return std::unexpected(opened.error().message);
  }
  log()->info("[TIMING] [Main] 开始录音（open + start）后 - elapsed: {}ms (耗时: {}ms)", elapsed_ms(clock, started),
              elapsed_ms(clock, open_started));

  r.hooks.apply_recording_audio_mode();
  emit_null(r, "recording-started", false, "[TIMING] Emitted recording-started event",
            "[TIMING] Failed to emit recording-started event: ");
  log()->info("[TIMING] [Main] VAD recording started successfully (总耗时: {}ms, streaming: {})",
              elapsed_ms(clock, started), segmented);
  return {};
}

// ---- stop -----------------------------------------------------------------------------------------

std::expected<RecordingStopResult, std::string> stop_vad_recording(const fw::App& app) {
  const Resolved r = resolve(app);
  auto state = app.state<state::AppState>();
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<audio::AudioCapture>& capture = **slot;

  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed())
    return std::unexpected(std::string(kRecorderMicBusy));
  r.hooks.restore_muted_audio();
  if (!capture) return std::unexpected(std::string("No active recording"));

  const auto stopped = audio::request_capture_stop(*capture, *r.clock);
  capture->set_recording(false);
  if (!stopped) log()->warn("[Capture] The recording worker did not answer stop: {}", stopped.error());

  r.hooks.history_tap_take();

  auto taken = audio::take_streaming_text(capture->recording_draft());
  if (!stopped && !taken.failure) taken.failure = audio::CaptureFailure::Microphone;

  const bool keep_open = !taken.failure && capture->preroll_enabled()->load();
  if (!keep_open) {
    capture->close_microphone();
    log()->info("[Capture] Microphone stream closed");
  }
  if (capture->worker_given_up()->load()) capture.reset();

  log()->info("[Capture] Recording stopped: {} chars, failure {}, final recognition {}ms", utf8_chars(taken.text),
              failure_text(taken.failure), taken.final_ms);
  return RecordingStopResult{.text = std::move(taken.text), .failure = taken.failure, .final_ms = taken.final_ms};
}

// ---- cancel ---------------------------------------------------------------------------------------

std::expected<void, std::string> cancel_recording(const fw::App& app) {
  const Resolved r = resolve(app);
  r.hooks.request_dictation_cancel();
  log()->info("[Capture] Cancelling VAD recording...");
  r.hooks.restore_muted_audio();
  r.hooks.history_tap_reset();

  auto state = app.state<state::AppState>();
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<audio::AudioCapture>& capture = **slot;

  r.hooks.clear_cursor_context();
  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed()) {
    log()->info("[Capture] Skipping device changes during another microphone session");
  } else if (!capture) {
    log()->info("[Capture] No active recording to cancel");
  } else {
    log()->info("[Capture] Cancelling recording and discarding samples...");
    capture->set_recording(false);
    bool closing = true;
    if (capture->preroll_enabled()->load()) {
      const bool delivered = !capture->has_command_channel() || capture->send(audio::CaptureCancel{}).has_value();
      if (delivered) {
        closing = false;
        log()->info("[Capture] Recording cancelled; microphone stays open for pre-roll");
      }
    }
    if (closing) {
      const bool delivered = !capture->has_command_channel() || capture->send(audio::CaptureCancel{}).has_value();
      capture->close_microphone();
      if (delivered) {
        log()->info("[Capture] Recording cancelled and microphone closed (VAD kept)");
      } else {
        log()->warn("[Capture] cancel/close reported an error; dropping capture");
        capture.reset();
      }
    }
  }
  emit_null(r, "recording-cancelled", true, "[Capture] Emitted recording-cancelled event",
            "[Capture] Failed to emit recording-cancelled event: ");
  log()->info("[Capture] Recording cancelled successfully");
  return {};
}

// ---- streaming switch -----------------------------------------------------------------------------

std::expected<void, std::string> set_streaming_mode(const fw::App& app, bool enabled) {
  log()->info("Setting streaming mode: {}", enabled);
  auto state = app.state<state::AppState>();
  {
    auto mode = state->streaming_mode->lock();
    if (!mode) return std::unexpected(mode.error());
    **mode = enabled;
  }
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  if (auto& capture = **slot; capture && capture->has_command_channel()) {
    if (auto sent = capture->send(audio::CaptureSetStreaming{enabled}); !sent)
      return std::unexpected("Failed to set streaming mode: " + sent.error());
  }
  log()->info("Streaming mode set to: {}", enabled);
  return {};
}

// ---- pre-initialisation ---------------------------------------------------------------------------

std::expected<void, std::string> preload_audio_capture(const fw::App& app) {
  const Resolved r = resolve(app);
  log()->info("Pre-initializing audio capture (loading VAD model only)...");
  auto vad_path = r.hooks.vad_model_path();
  if (!vad_path) return std::unexpected(vad_path.error());
  log()->info("VAD model path: {}", vad_path->string());
  auto state = app.state<state::AppState>();
  {
    auto slot = state->audio_capture->lock();
    if (!slot) return std::unexpected(slot.error());
    if ((*slot)->has_value()) {
      log()->info("Audio capture already initialized, skipping preinit");
      return {};
    }
    auto created = make_capture(app, r, *vad_path);
    if (!created) return std::unexpected(created.error());
    (*slot)->emplace(std::move(*created));
  }
  log()->info("Audio capture pre-initialized successfully (VAD model loaded)");
  audio::apply_low_latency_mode(microphone_services(*state, r));
  return {};
}

std::expected<void, std::string> preinit_audio_capture(const fw::App& app) { return preload_audio_capture(app); }

// Also runs on a blocking task once a window closed, which the application's teardown does not
// wait for: the state is taken once, and the call holds what it uses (the capture slot) to the
// end. Once the application let its states go, there is nothing to apply.
void apply_low_latency_mode(const fw::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  const Resolved r = resolve(app);
  audio::apply_low_latency_mode(microphone_services(*state, r));
}

// ---- microphone list and level test --------------------------------------------------------------

std::expected<records::MicrophoneList, std::string> list_native_microphones(const fw::App& app) {
  const Resolved r = resolve(app);
  return audio::list_native_microphones(*audio_host(r));
}

std::expected<records::MicLevelTestStarted, std::string> start_mic_level_test(const fw::App& app) {
  const Resolved r = resolve(app);
  return audio::start_mic_level_test(microphone_services(*app.state<state::AppState>(), r));
}

void stop_mic_level_test(const fw::App& app) {
  const Resolved r = resolve(app);
  audio::stop_mic_level_test(microphone_services(*app.state<state::AppState>(), r));
}

// ---- Escape cancel --------------------------------------------------------------------------------

void on_escape_pressed(const fw::App& app, bool pressed) {
  if (!pressed) return;
  const Resolved r = resolve(app);
  r.hooks.request_dictation_cancel();
  log()->info("[ESC] ESC key pressed, emitting esc-cancel-triggered event");
  if (auto sent = r.events->emit_to_all("esc-cancel-triggered", "null"); !sent)
    log()->error("[ESC] Failed to emit esc-cancel-triggered event: {}", sent.error());
}

std::expected<void, std::string> register_esc_cancel(const fw::App& app) {
  log()->info("[ESC] Registering ESC as cancel shortcut...");
  auto state = app.state<state::AppState>();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    if (**flag) {
      log()->info("[ESC] ESC cancel shortcut already registered, skipping");
      return {};
    }
  }
  if (auto parsed = fw::parse_accelerator(kEscapeShortcut); !parsed) {
    log()->error("[ESC] Failed to parse Escape shortcut: {}", parsed.error());
    return std::unexpected("Invalid Escape shortcut format: " + parsed.error());
  }
  // Where the desktop binds keys itself, Escape is bound there too: the X11 grab below sees it
  // only while an X11 window has the focus.
  bool desktop_bound = false;
  if (const Resolved r = resolve(app); r.hooks.bind_desktop_escape) {
    std::shared_ptr<void> binding = r.hooks.bind_desktop_escape([weak = app.downgrade()] {
      if (auto a = weak.upgrade()) on_escape_pressed(*a, true);
    });
    if (binding) {
      if (auto slot = state->esc_desktop->lock()) {
        **slot = std::move(binding);
        desktop_bound = true;
      }
    }
  }
  auto plugin = app.plugin<fw::GlobalShortcut>();
  const auto handler = [](const fw::App& a, const fw::Accelerator&, fw::ShortcutState s) {
    on_escape_pressed(a, s == fw::ShortcutState::Pressed);
  };
  std::expected<fw::ShortcutRegistration, std::string> registered =
      plugin ? plugin->register_shortcut(kEscapeShortcut, handler)
             : std::unexpected(std::string("the global-shortcut plugin is not installed"));
  if (!registered && desktop_bound) {
    log()->warn("[ESC] Escape is bound through the desktop only: {}", registered.error());
    if (auto flag = state->esc_registered->lock()) **flag = true;
    log()->info("[ESC] ESC cancel shortcut registered successfully");
    return {};
  }
  if (!registered) {
    log()->error("[ESC] Failed to register ESC shortcut: {}", registered.error());
    return std::unexpected("Failed to register ESC shortcut: " + registered.error());
  }
  // The registrations live until unregister_esc_cancel removes them by name.
  registered->detach();
  if (auto companion = plugin->register_shortcut(kEscapeWithTriggerShortcut, handler)) {
    if (auto slot = state->esc_with_trigger->lock()) **slot = std::move(*companion);
  } else {
    log()->warn("[ESC] Escape with the trigger key held will not cancel: {}", companion.error());
  }
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    **flag = true;
  }
  log()->info("[ESC] ESC cancel shortcut registered successfully");
  return {};
}

std::expected<void, std::string> unregister_esc_cancel(const fw::App& app) {
  log()->info("[ESC] Unregistering ESC cancel shortcut...");
  auto state = app.state<state::AppState>();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    if (!**flag) {
      log()->info("[ESC] ESC cancel shortcut not registered, skipping unregister");
      return {};
    }
  }
  if (auto parsed = fw::parse_accelerator(kEscapeShortcut); !parsed) {
    log()->error("[ESC] Failed to parse Escape shortcut for unregister: {}", parsed.error());
    return std::unexpected("Invalid Escape shortcut format: " + parsed.error());
  }
  bool desktop_bound = false;
  if (auto slot = state->esc_desktop->lock()) {
    desktop_bound = static_cast<bool>(**slot);
    (*slot)->reset();  // unbinds it on the desktop
  }
  auto plugin = app.plugin<fw::GlobalShortcut>();
  std::expected<void, std::string> removed =
      plugin ? plugin->unregister(kEscapeShortcut)
             : std::unexpected(std::string("the global-shortcut plugin is not installed"));
  if (!removed && desktop_bound) removed = {};
  if (!removed) {
    log()->error("[ESC] Failed to unregister ESC shortcut: {}", removed.error());
    return std::unexpected("Failed to unregister ESC shortcut: " + removed.error());
  }
  if (auto slot = state->esc_with_trigger->lock()) (*slot)->reset();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    **flag = false;
  }
  log()->info("[ESC] ESC cancel shortcut unregistered successfully");
  return {};
}

}  // namespace pelzan::dictation
