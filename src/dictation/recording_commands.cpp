#include "dictation/recording_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/elapsed.hpp"
#include "state/app_state.hpp"
#include "audio/capture_loop.hpp"
#include "audio/devices.hpp"
#include "audio/history_tap.hpp"
#include "audio/low_latency.hpp"
#include "audio/mic_test.hpp"
#include "audio/prewarm.hpp"
#include "audio/recording_cues.hpp"
#include "config/config_file.hpp"
#include "core/runtime.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "dictation/dictation.hpp"
#include "dictation/loop_services.hpp"
#include "state/session.hpp"
#include "framework/accelerator.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::dictation {
namespace {

namespace fw = framework;

const std::shared_ptr<spdlog::logger>& root_log() {
  static const auto l = config::log_target("pelzan");
  return l;
}

// The words of a dictation as the history counts them: CJK ideographs against Latin letters;
// when ideographs are at least as many, the characters that are not white space, otherwise the
// runs of non-white-space.
std::uint32_t count_words(std::string_view s) {
  std::uint32_t ideographs = 0, letters = 0, chars = 0, runs = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    const bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x3000 || cp == 0xA0;
    if (cp >= 0x4E00 && cp <= 0x9FA5) ++ideographs;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) ++letters;
    if (!space) {
      ++chars;
      if (!in_run) ++runs;
    }
    in_run = !space;
  }
  if (chars == 0) return 0;
  return ideographs >= letters ? chars : runs;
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
  if (!h.orphaned_recording_ended) h.orphaned_recording_ended = [](const fw::App&, const OrphanedRecording&) {};
  if (!h.history_tap_take) h.history_tap_take = [] { return audio::history_tap_take(); };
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
  mic.press_needs_microphone = [press = state.press, clock = r.clock] { return press->needs_microphone(clock->now()); };
  return mic;
}

void emit_null(const Resolved& r, std::string_view event, bool error_level, std::string_view ok_line,
               std::string_view failed_prefix) {
  auto sent = r.events->emit_to_all(event, "null");
  if (sent) {
    root_log()->info("{}", ok_line);
  } else if (error_level) {
    root_log()->error("{}{}", failed_prefix, sent.error());
  } else {
    root_log()->warn("{}{}", failed_prefix, sent.error());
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

// The stop of a running recording, under the capture slot's lock: the capture loop's samples
// and final recognition, the history tap filed, the microphone closed unless pre-roll keeps it.
// With `linger`, a microphone nothing needs is closed a moment later instead (the caller
// schedules it: linger_then_close_microphone), so that a press right after the release finds it
// open; `lingering` then tells the caller to.
RecordingStopResult stop_capture(const Resolved& r, state::AppState& state, std::optional<audio::AudioCapture>& capture,
                                 bool linger = false, bool* lingering = nullptr) {
  *state.recording_owner = state::RecordingOwner{};
  const auto stopped = audio::request_capture_stop(*capture, *r.clock);
  capture->set_recording(false);
  if (!stopped) root_log()->warn("[Capture] The recording worker did not answer stop: {}", stopped.error());

  const std::optional<std::uint64_t> ticket = r.hooks.history_tap_take();

  auto taken = audio::take_streaming_text(capture->recording_draft());
  if (!stopped && !taken.failure) taken.failure = audio::CaptureFailure::Microphone;

  // A start waiting for the slot, or a press the key watch told of (a press during this stop),
  // finds the microphone still open.
  const bool keep_open =
      !taken.failure && (capture->preroll_enabled()->load() || (state.starts_waiting && state.starts_waiting->load() > 0) ||
                         (state.press && state.press->needs_microphone(r.clock->now())));
  if (!keep_open && linger && capture->worker_running()) {
    if (lingering) *lingering = true;
  } else if (!keep_open) {
    capture->close_microphone();
    root_log()->info("[Capture] Microphone stream closed");
  }
  if (capture->worker_given_up()->load()) capture.reset();

  root_log()->info("[Capture] Recording stopped: {} chars, failure {}, final recognition {}ms",
                   text::count_chars(taken.text), failure_text(taken.failure), taken.final_ms);
  return RecordingStopResult{
      .text = std::move(taken.text), .failure = taken.failure, .final_ms = taken.final_ms, .audio_ticket = ticket};
}

// Whether the recording in the slot belongs to a page that has ended.
bool orphaned(const fw::App& app, const state::RecordingOwner& owner) {
  return owner.page && owner.page->serial != 0 && !app.page_alive(*owner.page);
}

// Ends the orphaned recording in the slot for good: its stop with the microphone closed
// whatever pre-roll says (no page is there to use it).
OrphanedRecording finish_orphaned(const fw::App& app, const Resolved& r, state::AppState& state,
                                  std::optional<audio::AudioCapture>& capture) {
  OrphanedRecording out;
  out.page = state.recording_owner->page.value_or(fw::PageRef{});
  const auto began = state.recording_owner->started;
  out.duration_secs = static_cast<std::uint32_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(r.clock->now() - began).count()));
  r.hooks.restore_muted_audio();
  const bool preroll = capture->preroll_enabled()->load();
  auto stopped = stop_capture(r, state, capture);
  if (capture && preroll && !stopped.failure) {
    capture->close_microphone();
    root_log()->info("[Capture] Microphone stream closed");
  }
  out.text = std::move(stopped.text);
  out.failure = stopped.failure;
  out.audio_ticket = audio::history_tap_last_ticket();
  // The page's Escape shortcut went with it; released here, before a new page's start answers
  // and that page registers its own.
  if (auto released = unregister_esc_cancel(app); !released)
    root_log()->warn("[ESC] could not release the ended page's Escape: {}", released.error());
  return out;
}

// Keeps what an orphaned recording heard: a history record as a dictation leaves it, with the
// audio when the history keeps audio. Nothing is delivered: the hold's window was not chosen
// for this text by anyone still there to see it.
void keep_orphaned(const fw::App& app, const Resolved& r, OrphanedRecording& orphan) {
  if (orphan.text.find_first_not_of(" \t\r\n") == std::string::npos) {
    root_log()->info("[Capture] the ended page's recording heard nothing to keep");
  } else {
    history::NewHistoryRecord record;
    record.content = orphan.text;
    record.duration = orphan.duration_secs;
    record.word_count = count_words(orphan.text);
    record.timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.clock->unix_millis()));
    if (auto added = history::add_history_record(record); added) {
      orphan.history_id = added->id;
      if (orphan.audio_ticket) {
        auto attached = history::attach_history_audio(added->id, orphan.audio_ticket);
        orphan.audio_kept = attached && *attached;
      }
      root_log()->info("[Capture] the ended page's recording was kept in the history as {} ({} chars, audio {})",
                       added->id, text::count_chars(orphan.text), orphan.audio_kept);
    } else {
      orphan.error = added.error();
      root_log()->error("[Capture] the ended page's recording could not be kept in the history: {}", added.error());
    }
  }
  r.hooks.orphaned_recording_ended(app, orphan);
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

std::function<void()> press_given_back(const fw::App& app) {
  return [weak = app.downgrade()] {
    auto a = weak.upgrade();
    if (!a) return;
    a->runtime().spawn_blocking([weak] {
      if (auto b = weak.upgrade()) release_press_microphone(*b);
    });
  };
}

std::expected<audio::AudioCapture, std::string> default_capture_factory(const fw::App& app,
                                                                        const std::filesystem::path& vad_model) {
  auto env = dictation_environment(app);
  LoopServicesSetup setup;
  if (auto services = app.try_state<config::AppServices>()) setup.services = *services;
  std::shared_ptr<state::AppState> state = app.try_state<state::AppState>();
  if (state) setup.streaming_mode = state->streaming_mode;
  if (auto perf = app.try_state<state::PerformanceState>()) setup.performance = perf->tracker;
  setup.recognition = recognition_environment(app);
  setup.start_streaming_worker = env->start_streaming_worker;

  audio::CaptureEnvironment ce;
  ce.host = env->host ? env->host : audio::portaudio_host();
  ce.events = env->events ? env->events : app_event_emitter(app);
  ce.clock = env->clock ? env->clock : core::system_clock();
  ce.loop = audio::make_vad_capture_loop(make_loop_services(std::move(setup)));
  if (state) {
    ce.starts_waiting = state->starts_waiting;
    ce.press = state->press;
    ce.press_given_back = press_given_back(app);
  }
  return audio::AudioCapture::create(std::move(ce), vad_model);
}

// ---- start ----------------------------------------------------------------------------------------

std::expected<void, std::string> start_vad_recording(const fw::App& app, const fw::PageRef& owner,
                                                     const std::string& scene_id,
                                                     const std::optional<std::string>& practice_scene,
                                                     std::optional<std::uint64_t> session) {
  const Resolved r = resolve(app);
  const core::Clock& clock = *r.clock;
  const auto started = clock.now();
  const std::int64_t asked_at = clock.unix_millis();
  auto state = app.state<state::AppState>();
  // Counted while it waits for the slot and until it has started: a stop running meanwhile
  // keeps the microphone open, and the capture loop keeps what it hears, for this start.
  // The capture loop lets go of it once it has taken the start.
  state->starts_waiting->fetch_add(1);
  // The hold the page starts this dictation for: the recording begins at its press. The claim
  // is let go with the count, once the capture loop has the start (or the start failed).
  const std::optional<audio::PressKeeper::Claim> press = state->press->claim(clock.now());
  std::shared_ptr<void> waiting(nullptr, [count = state->starts_waiting, keeper = state->press, press](void*) {
    count->fetch_sub(1);
    if (press) keeper->release_claim(press->press);
  });
  // A start claimed for a press that then does not start (refused while the page's last
  // recording still runs, or failed) hands the press back, held, for the page's next try; its
  // bound lets go of its audio and the microphone otherwise. Handed back before the claim is
  // let go (destroyed before `waiting`), so the loop never sees the press gone between.
  bool started_ok = false;
  const std::shared_ptr<void> return_unless_started(nullptr, [&started_ok, &clock, keeper = state->press, press](void*) {
    if (press && !started_ok) keeper->return_claim(press->press, clock.now());
  });
  if (press)
    root_log()->info("[Capture] the start is the hold's of the press {} ms ago: it records from that press",
                     std::chrono::duration_cast<core::Millis>(clock.now() - press->at).count());
  // A start from the page whose own recording is being stopped is that page's next dictation,
  // pressed during the stop (or asked for just before the stop got the slot): it waits for that
  // stop, at most as long as a stop waits for its recording. With no stop under way, the page's
  // own recording still runs, and the start is refused as busy.
  const auto wait_until = clock.now() + audio::kStopReplyBudget;
  bool waited = false;
  std::optional<core::PoisonGuard<std::optional<audio::AudioCapture>>> slot;
  for (;;) {
    auto locked = state->audio_capture->lock();
    if (!locked) return std::unexpected(locked.error());
    slot.emplace(std::move(*locked));
    const std::optional<audio::AudioCapture>& held = **slot;
    const auto& owner_page = state->recording_owner->page;
    const bool own_recording_stops = state->stops_running->load() > 0 && held && held->recording() &&
                                     held->worker_running() && owner.serial != 0 && owner_page &&
                                     *owner_page == owner && app.page_alive(owner);
    if (!own_recording_stops || clock.now() >= wait_until) break;
    if (!waited) root_log()->info("[Capture] a start came while this page's recording is being stopped; waiting for the stop");
    waited = true;
    slot.reset();
    clock.sleep_for(core::Millis{5});
  }
  std::optional<audio::AudioCapture>& capture = **slot;

  const bool held_elsewhere = r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed();
  if (held_elsewhere) return std::unexpected(std::string(kRecorderMicBusy));
  if (capture && capture->recording() && capture->worker_running()) {
    // A recording whose page ended is nobody's any more: it is ended (and kept) here, and this
    // start goes on, rather than the microphone staying busy for the rest of the run.
    if (!orphaned(app, *state->recording_owner)) return std::unexpected(std::string(kRecorderMicBusy));
    root_log()->warn("[Capture] the recording of page {} of window {} outlived its page; ending it before this start",
                     state->recording_owner->page->serial, state->recording_owner->page->window);
    // Kept off the lock, as the page-end road keeps it.
    app.runtime().spawn_blocking([app, r, orphan = finish_orphaned(app, r, *state, capture)]() mutable {
      keep_orphaned(app, r, orphan);
    });
  }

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
  root_log()->info("[TIMING] [Main] start_vad_recording 命令入口 - at: {}ms (from start: 0ms)", clock.unix_millis());

  auto vad_path = r.hooks.vad_model_path();
  if (!vad_path) return std::unexpected(vad_path.error());
  root_log()->info("[TIMING] [Main] 获取 VAD 模型路径后 - elapsed: {}ms", core::millis_since(clock, started));
  root_log()->info("VAD model path: {}", vad_path->string());

  const bool segmented = r.hooks.segment_transcribe();
  root_log()->info("Segment transcription enabled: {}", segmented);

  root_log()->info("[TIMING] [Main] 获取/创建 AudioCapture 前 - elapsed: {}ms", core::millis_since(clock, started));
  if (!capture) {
    auto created = make_capture(app, r, *vad_path);
    if (!created) return std::unexpected(created.error());
    capture.emplace(std::move(*created));
  }
  root_log()->info("[TIMING] [Main] 获取/创建 AudioCapture 后 - elapsed: {}ms", core::millis_since(clock, started));

  emit_null(r, "microphone-initializing", false, "[TIMING] Emitted microphone-initializing event",
            "[TIMING] Failed to emit microphone-initializing event: ");

  capture->preroll_enabled()->store(r.hooks.low_latency_preroll());
  capture->set_session(session);
  capture->set_asked_at(asked_at, waiting);
  capture->set_from_press(press ? std::optional<core::SteadyTime>(press->at) : std::nullopt);

  root_log()->info("[TIMING] [Main] 开始录音（open + start）前 - elapsed: {}ms", core::millis_since(clock, started));
  r.hooks.audio_history_enabled(!practice_scene.has_value());
  const auto open_started = clock.now();
  if (auto opened = audio::open_and_start_capture(*capture, segmented, scene_id); !opened) {
    root_log()->warn("[Capture] start failed: {}", opened.error().message);
    if (opened.error().discard) {
      capture.reset();
    } else {
      capture->set_asked_at(std::nullopt);
      capture->set_from_press(std::nullopt);
    }
    return std::unexpected(opened.error().message);
  }
  root_log()->info("[TIMING] [Main] 开始录音（open + start）后 - elapsed: {}ms (耗时: {}ms)",
                   core::millis_since(clock, started), core::millis_since(clock, open_started));

  *state->recording_owner = state::RecordingOwner{owner, clock.now()};
  r.hooks.apply_recording_audio_mode();
  emit_null(r, "recording-started", false, "[TIMING] Emitted recording-started event",
            "[TIMING] Failed to emit recording-started event: ");
  root_log()->info("[TIMING] [Main] VAD recording started successfully (总耗时: {}ms, streaming: {})",
                   core::millis_since(clock, started), segmented);
  started_ok = true;
  return {};
}

// ---- stop -----------------------------------------------------------------------------------------

std::expected<RecordingStopResult, std::string> stop_vad_recording(const fw::App& app) {
  const Resolved r = resolve(app);
  auto state = app.state<state::AppState>();
  // Counted from before the slot is taken: a start of the same page that finds the recording
  // still running waits for this stop rather than being refused.
  state->stops_running->fetch_add(1);
  const std::shared_ptr<void> counted(nullptr, [count = state->stops_running](void*) { count->fetch_sub(1); });
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<audio::AudioCapture>& capture = **slot;

  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed())
    return std::unexpected(std::string(kRecorderMicBusy));
  r.hooks.restore_muted_audio();
  if (!capture) return std::unexpected(std::string("No active recording"));

  const bool linger = dictation_environment(app)->microphone_linger.count() > 0;
  bool lingering = false;
  auto stopped = stop_capture(r, *state, capture, linger, &lingering);
  if (lingering) linger_then_close_microphone(app);
  return stopped;
}

// ---- a recording whose page ended -------------------------------------------------------------------

std::optional<OrphanedRecording> end_recording_of_page(const fw::App& app, const fw::PageRef& page) {
  const Resolved r = resolve(app);
  auto state = app.try_state<state::AppState>();
  if (!state) return std::nullopt;
  std::optional<OrphanedRecording> orphan;
  {
    auto slot = state->audio_capture->lock();
    if (!slot) {
      root_log()->error("[Capture] cannot end the recording of an ended page: {}", slot.error());
      return std::nullopt;
    }
    std::optional<audio::AudioCapture>& capture = **slot;
    const auto& owner = state->recording_owner->page;
    if (!capture || !capture->recording() || !owner || !(*owner == page) || app.page_alive(page)) return std::nullopt;
    root_log()->warn("[Capture] page {} of window {} ended during its recording; ending the recording", page.serial,
                     page.window);
    orphan = finish_orphaned(app, r, *state, capture);
  }
  keep_orphaned(app, r, *orphan);
  return orphan;
}

// ---- cancel ---------------------------------------------------------------------------------------

std::expected<void, std::string> cancel_recording(const fw::App& app) {
  const Resolved r = resolve(app);
  r.hooks.request_dictation_cancel();
  root_log()->info("[Capture] Cancelling VAD recording...");
  r.hooks.restore_muted_audio();
  r.hooks.history_tap_reset();

  auto state = app.state<state::AppState>();
  auto slot = state->audio_capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<audio::AudioCapture>& capture = **slot;

  r.hooks.clear_cursor_context();
  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed()) {
    root_log()->info("[Capture] Skipping device changes during another microphone session");
  } else if (!capture) {
    root_log()->info("[Capture] No active recording to cancel");
  } else {
    root_log()->info("[Capture] Cancelling recording and discarding samples...");
    *state->recording_owner = state::RecordingOwner{};
    capture->set_recording(false);
    bool closing = true;
    const bool for_press = state->press->needs_microphone(r.clock->now());
    if (capture->preroll_enabled()->load() || for_press) {
      const bool delivered = !capture->has_command_channel() || capture->send(audio::CaptureCancel{}).has_value();
      if (delivered) {
        closing = false;
        root_log()->info("[Capture] Recording cancelled; microphone stays open for {}", for_press ? "a press" : "pre-roll");
      }
    }
    if (closing) {
      const bool delivered = !capture->has_command_channel() || capture->send(audio::CaptureCancel{}).has_value();
      capture->close_microphone();
      if (delivered) {
        root_log()->info("[Capture] Recording cancelled and microphone closed (VAD kept)");
      } else {
        root_log()->warn("[Capture] cancel/close reported an error; dropping capture");
        capture.reset();
      }
    }
  }
  emit_null(r, "recording-cancelled", true, "[Capture] Emitted recording-cancelled event",
            "[Capture] Failed to emit recording-cancelled event: ");
  root_log()->info("[Capture] Recording cancelled successfully");
  return {};
}

// ---- streaming switch -----------------------------------------------------------------------------

std::expected<void, std::string> set_streaming_mode(const fw::App& app, bool enabled) {
  root_log()->info("Setting streaming mode: {}", enabled);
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
  root_log()->info("Streaming mode set to: {}", enabled);
  return {};
}

// ---- pre-initialisation ---------------------------------------------------------------------------

std::expected<void, std::string> preload_audio_capture(const fw::App& app) {
  const Resolved r = resolve(app);
  root_log()->info("Pre-initializing audio capture (loading VAD model only)...");
  // The audio library starts here, not at the first press: its scan of the devices takes about
  // 90 ms (more on a busy machine), and what the microphone hears before its stream opens is
  // lost. No stream is opened.
  {
    const auto began = r.clock->now();
    if (auto prepared = audio_host(r)->prepare(); prepared)
      root_log()->info("Audio library started ({} ms)", core::millis_since(*r.clock, began));
    else
      root_log()->warn("The audio library could not start: {}", prepared.error());
  }
  auto vad_path = r.hooks.vad_model_path();
  if (!vad_path) return std::unexpected(vad_path.error());
  root_log()->info("VAD model path: {}", vad_path->string());
  auto state = app.state<state::AppState>();
  {
    auto slot = state->audio_capture->lock();
    if (!slot) return std::unexpected(slot.error());
    if ((*slot)->has_value()) {
      root_log()->info("Audio capture already initialized, skipping preinit");
      return {};
    }
    auto created = make_capture(app, r, *vad_path);
    if (!created) return std::unexpected(created.error());
    (*slot)->emplace(std::move(*created));
  }
  root_log()->info("Audio capture pre-initialized successfully (VAD model loaded)");
  audio::apply_low_latency_mode(microphone_services(*state, r));
  return {};
}

std::expected<void, std::string> preinit_audio_capture(const fw::App& app) { return preload_audio_capture(app); }

// ---- the Right Ctrl press -------------------------------------------------------------------------

namespace {

// Opens the microphone for a press the key watch told of, unless it is open, another holds it,
// or the press is already over.
void open_for_press(const fw::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  const Resolved r = resolve(app);
  auto slot = state->audio_capture->lock();
  if (!slot) return;
  std::optional<audio::AudioCapture>& capture = **slot;
  if (!state->press->needs_microphone(r.clock->now())) return;
  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed() || audio::level_test_registry()->running()) return;
  if (capture && capture->worker_running()) return;
  if (!capture) {
    auto vad_path = r.hooks.vad_model_path();
    if (!vad_path) return;
    auto created = make_capture(app, r, *vad_path);
    if (!created) {
      root_log()->warn("[Capture] no microphone for the press: {}", created.error());
      return;
    }
    capture.emplace(std::move(*created));
  }
  const auto began = r.clock->now();
  if (auto opened = capture->open(); !opened) {
    root_log()->warn("[Capture] the microphone could not be opened at the press: {}", opened.error());
    return;
  }
  const auto press_at = state->press->kept_press(began);
  root_log()->info("[Capture] Microphone opened at a Right Ctrl press ({} ms, asked {} ms after the press)",
                   core::millis_since(*r.clock, began),
                   press_at ? std::chrono::duration_cast<core::Millis>(began - *press_at).count() : -1);
}

}  // namespace

namespace {
// Closes the microphone when nothing needs it any more: no recording, pre-roll, waiting start,
// kept press, recorder or page holds it.
void close_unneeded_microphone(const fw::App& app, std::string_view why) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  const Resolved r = resolve(app);
  auto slot = state->audio_capture->lock();
  if (!slot) return;
  std::optional<audio::AudioCapture>& capture = **slot;
  if (!capture || !capture->worker_running() || capture->recording()) return;
  if (capture->preroll_enabled()->load() || state->starts_waiting->load() > 0) return;
  if (state->press->needs_microphone(r.clock->now())) return;
  if (r.hooks.recorder_is_recording() || r.hooks.web_mic_is_claimed()) return;
  capture->close_microphone();
  root_log()->info("[Capture] Microphone stream closed{}", why);
}
}  // namespace

void release_press_microphone(const fw::App& app) {
  close_unneeded_microphone(app, ": the press started no dictation");
}

void linger_then_close_microphone(const fw::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  const core::Millis linger = dictation_environment(app)->microphone_linger;
  auto timer = app.runtime().after(linger, [weak = app.downgrade()] {
    auto a = weak.upgrade();
    if (!a) return;
    a->runtime().spawn_blocking([weak] {
      if (auto b = weak.upgrade()) close_unneeded_microphone(*b, "");
    });
  });
  if (auto slot = state->microphone_linger->lock()) **slot = std::move(timer);
}

namespace {
// The clock of the recording commands, without the rest of their environment (the press's news
// comes on the key watch's thread and must return at once).
std::shared_ptr<const core::Clock> commands_clock(const fw::App& app) {
  auto env = dictation_environment(app);
  return env->clock ? env->clock : core::system_clock();
}
}  // namespace

namespace {
void keep_press(const fw::App& app, std::uint64_t press, core::SteadyTime at, bool possible) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  state->press->pressed(press, at, commands_clock(app)->now(), possible);
  app.runtime().spawn_blocking([weak = app.downgrade()] {
    if (auto a = weak.upgrade()) open_for_press(*a);
  });
}
}  // namespace

void trigger_pressed(const fw::App& app, std::uint64_t press, core::SteadyTime at) { keep_press(app, press, at, false); }

void trigger_possible(const fw::App& app, std::uint64_t press, core::SteadyTime at) { keep_press(app, press, at, true); }

void trigger_held(const fw::App& app, std::uint64_t press) {
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  state->press->held(press, commands_clock(app)->now());
}

void trigger_came_to_nothing(const fw::App& app, std::uint64_t press) {
  auto state = app.try_state<state::AppState>();
  if (!state || !state->press->came_to_nothing(press)) return;
  app.runtime().spawn_blocking([weak = app.downgrade()] {
    if (auto a = weak.upgrade()) release_press_microphone(*a);
  });
}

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

namespace {
// The page whose level test runs (the settings page, the first run's microphone step).
struct LevelTestOwner {
  std::mutex mutex;
  std::optional<fw::PageRef> page;
};
LevelTestOwner& level_test_owner() {
  static LevelTestOwner owner;
  return owner;
}
}  // namespace

std::expected<records::MicLevelTestStarted, std::string> start_mic_level_test(const fw::App& app,
                                                                            const fw::PageRef& owner) {
  const Resolved r = resolve(app);
  auto started = audio::start_mic_level_test(microphone_services(*app.state<state::AppState>(), r));
  if (started) {
    std::lock_guard g(level_test_owner().mutex);
    level_test_owner().page = owner;
  }
  return started;
}

void end_mic_level_test_of_page(const fw::App& app, const fw::PageRef& page) {
  {
    std::lock_guard g(level_test_owner().mutex);
    if (!level_test_owner().page || !(*level_test_owner().page == page)) return;
    level_test_owner().page.reset();
  }
  root_log()->info("[Capture] page {} of window {} ended during its microphone test; stopping the test", page.serial,
                   page.window);
  stop_mic_level_test(app);
}

void stop_mic_level_test(const fw::App& app) {
  const Resolved r = resolve(app);
  audio::stop_mic_level_test(microphone_services(*app.state<state::AppState>(), r));
}

// ---- Escape cancel --------------------------------------------------------------------------------

namespace {
// Marks the dictation cancelled, logs `line` and emits `event` to every page.
void cancel_and_emit(const fw::App& app, std::string_view line, std::string_view event, const std::string& payload) {
  const Resolved r = resolve(app);
  r.hooks.request_dictation_cancel();
  root_log()->info("{}", line);
  if (auto sent = r.events->emit_to_all(event, payload); !sent)
    root_log()->error("[ESC] Failed to emit {} event: {}", event, sent.error());
}
}  // namespace

void on_escape_pressed(const fw::App& app, bool pressed) {
  if (!pressed) return;
  cancel_and_emit(app, "[ESC] ESC key pressed, emitting esc-cancel-triggered event", "esc-cancel-triggered", "null");
}

void cancel_chord_hold(const fw::App& app) {
  cancel_and_emit(app, "[Keyhook] the hold was part of a chord: cancelling its dictation, emitting esc-cancel-triggered event",
                  "esc-cancel-triggered", "null");
}

void cancel_unheld_hold(const fw::App& app, bool started) {
  const std::string payload = started ? R"({"started":true})" : R"({"started":false})";
  if (started) {
    cancel_and_emit(app, "[Keyhook] the hold was too short to tell from a chord: cancelling its dictation, emitting keyhook:unheld event",
                    "keyhook:unheld", payload);
    return;
  }
  const Resolved r = resolve(app);
  root_log()->info("[Keyhook] a press too short to tell from a chord: emitting keyhook:unheld event");
  if (auto sent = r.events->emit_to_all("keyhook:unheld", payload); !sent)
    root_log()->error("[Keyhook] Failed to emit keyhook:unheld event: {}", sent.error());
}

std::expected<void, std::string> register_esc_cancel(const fw::App& app) {
  root_log()->info("[ESC] Registering ESC as cancel shortcut...");
  auto state = app.state<state::AppState>();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    if (**flag) {
      root_log()->info("[ESC] ESC cancel shortcut already registered, skipping");
      return {};
    }
  }
  if (auto parsed = fw::parse_accelerator(kEscapeShortcut); !parsed) {
    root_log()->error("[ESC] Failed to parse Escape shortcut: {}", parsed.error());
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
    root_log()->warn("[ESC] Escape is bound through the desktop only: {}", registered.error());
    if (auto flag = state->esc_registered->lock()) **flag = true;
    root_log()->info("[ESC] ESC cancel shortcut registered successfully");
    return {};
  }
  if (!registered) {
    root_log()->error("[ESC] Failed to register ESC shortcut: {}", registered.error());
    return std::unexpected("Failed to register ESC shortcut: " + registered.error());
  }
  // The registrations live until unregister_esc_cancel removes them by name.
  registered->detach();
  if (auto companion = plugin->register_shortcut(kEscapeWithTriggerShortcut, handler)) {
    if (auto slot = state->esc_with_trigger->lock()) **slot = std::move(*companion);
  } else {
    root_log()->warn("[ESC] Escape with the trigger key held will not cancel: {}", companion.error());
  }
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    **flag = true;
  }
  root_log()->info("[ESC] ESC cancel shortcut registered successfully");
  return {};
}

std::expected<void, std::string> unregister_esc_cancel(const fw::App& app) {
  root_log()->info("[ESC] Unregistering ESC cancel shortcut...");
  auto state = app.state<state::AppState>();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    if (!**flag) {
      root_log()->info("[ESC] ESC cancel shortcut not registered, skipping unregister");
      return {};
    }
  }
  if (auto parsed = fw::parse_accelerator(kEscapeShortcut); !parsed) {
    root_log()->error("[ESC] Failed to parse Escape shortcut for unregister: {}", parsed.error());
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
    root_log()->error("[ESC] Failed to unregister ESC shortcut: {}", removed.error());
    return std::unexpected("Failed to unregister ESC shortcut: " + removed.error());
  }
  if (auto slot = state->esc_with_trigger->lock()) (*slot)->reset();
  {
    auto flag = state->esc_registered->lock();
    if (!flag) return std::unexpected(flag.error());
    **flag = false;
  }
  root_log()->info("[ESC] ESC cancel shortcut unregistered successfully");
  return {};
}

}  // namespace pelzan::dictation
