// The recorder's commands on recordings and on the web-microphone claim.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/runtime.hpp"
#include "delivery/paste.hpp"
#include "dictation/dictation.hpp"
#include "dictation/loop_services.hpp"
#include "dictation/recording_commands.hpp"
#include "recorder/commands.hpp"
#include "recorder/errors.hpp"
#include "recorder/live.hpp"
#include "recorder/store.hpp"
#include "state/app_state.hpp"

namespace pelzan::recorder {
namespace {

bool is_retry_error(const std::optional<std::string>& e) {
  return e && (*e == "RECORDER_INTERRUPTED" || *e == "RECORDER_SAVE_FAILED" || *e == "RECORDER_ASR_FAILED");
}

// The active session's record when its id is `id`.
std::optional<Record> active_record_with_id(std::string_view id) {
  auto session = active_recorder_session();
  if (!session) return std::nullopt;
  auto record = session->record.lock();
  if (!record || (*record)->id != id) return std::nullopt;
  return **record;
}

}  // namespace

bool is_retryable(const Record& record) {
  const bool settled = record.status == RecordStatus::Failed || record.status == RecordStatus::Empty;
  return settled && record.audio_available && (is_blank(record.transcript) || is_retry_error(record.error));
}

audio::RecorderSegmentServices recorder_segment_services(const framework::App& app) {
  if (auto env = app.try_state<RecorderEnvironment>(); env && env->segment_services) return env->segment_services(app);
  audio::RecorderSegmentServices out;
  out.recording_exists = [](std::string_view id) -> std::expected<bool, std::string> {
    auto r = load_recording(id);
    if (!r) return std::unexpected(r.error());
    return r->has_value();
  };
  if (auto state = app.try_state<state::AppState>()) out.capture_slot = state->audio_capture;
  if (auto services = app.try_state<config::AppServices>()) {
    std::shared_ptr<history::PerformanceTracker> performance;
    if (auto perf = app.try_state<state::PerformanceState>()) performance = perf->tracker;
    out.recogniser = std::make_shared<dictation::CapturedAudioRecogniser>(
        *services, dictation::recognition_environment(app), std::move(performance));
  }
  return out;
}

std::expected<Record, std::string> begin_retranscription(Record loaded) {
  if (!is_retryable(loaded)) return code_failure("RECORDER_NOT_RETRYABLE");
  loaded.error.reset();
  loaded.status = RecordStatus::Transcribing;
  auto updated = save_recording(loaded);
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return code_failure("RECORDER_NOT_FOUND");
  return loaded;
}

std::expected<Record, std::string> recorder_start(const framework::App& app, const std::string& lang) {
  std::expected<void, std::string> started;
  try {
    started = app.runtime().run_blocking([lang] { return recorder_native_start(lang); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the recorder start ended without a result: ") + e.what());
  }
  if (!started) return std::unexpected(started.error());
  auto session = active_recorder_session();
  if (!session) return code_failure("RECORDER_UNSUPPORTED");
  auto record = session->record.lock();
  if (!record) return std::unexpected(record.error());
  return **record;
}

void recorder_stop(const framework::App& app, const std::string& id) {
  auto session = active_recorder_session();
  if (!session) return;
  bool same = false;
  if (auto record = session->record.lock()) same = (*record)->id == id;
  if (same) capture_auto_summary_consent(*session, app);
}

std::expected<RecorderSnapshot, std::string> recorder_snapshot(const framework::App& app) {
  RecorderSnapshot out;
  if (auto session = active_recorder_session()) {
    if (auto record = session->record.lock()) out.active = **record;
  }
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  auto history = list_recordings(*store);
  if (!history) return std::unexpected(history.error());
  out.history = std::move(*history);
  auto consent = load_auto_summary_consent(app, *store);
  if (!consent) return std::unexpected(consent.error());
  out.auto_summary = consent->has_value();
  return out;
}

std::expected<void, std::string> recorder_retry_transcript(const framework::App& app, const std::string& id) {
  std::lock_guard operation(recorder_operation_lock());
  auto loaded = load_recording(id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return code_failure("RECORDER_NOT_FOUND");
  auto record = begin_retranscription(std::move(**loaded));
  if (!record) return std::unexpected(record.error());
  emit_recorder_changed(app);
  auto services = recorder_segment_services(app);
  app.runtime().spawn_blocking([app, record = std::move(*record), services = std::move(services)]() mutable {
    retranscribe_recording_job(app, std::move(record), services);
  });
  return {};
}

std::expected<void, std::string> recorder_copy(const framework::App& app, const std::string& id) {
  std::string transcript;
  if (auto live = active_record_with_id(id)) {
    transcript = std::move(live->transcript);
  } else {
    auto loaded = load_recording(id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return code_failure("RECORDER_NOT_FOUND");
    transcript = std::move((*loaded)->transcript);
  }
  if (is_blank(transcript)) return code_failure("RECORDER_EMPTY_TRANSCRIPT");
  auto delivery = delivery::clipboard_delivery(app);
  if (!delivery) return code_failure("Clipboard unavailable");
  auto guard = delivery->clipboard_lock()->lock();
  if (!guard) return std::unexpected("Failed to acquire clipboard lock: " + guard.error());
  return delivery->write_cancelling_restore(transcript);
}

std::expected<void, std::string> recorder_delete(const framework::App& app, const std::string& id) {
  std::lock_guard operation(recorder_operation_lock());
  if (active_record_with_id(id)) return code_failure("RECORDER_MIC_BUSY");
  auto audio = recording_audio_path(id);
  if (!audio) return std::unexpected(audio.error());
  auto deleted = delete_recording(id);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return {};
  emit_recorder_changed(app);
  if (::unlink(audio->c_str()) != 0 && errno != ENOENT)
    return std::unexpected("RECORDER_AUDIO_DELETE_FAILED: " + std::generic_category().message(errno));
  return {};
}

std::optional<std::string> claim_web_mic(const framework::Window&, const framework::App&) { return std::nullopt; }

void release_web_mic(const framework::Window& window, const framework::App& app, const std::string& token) {
  if (release_web_mic_claim_with_token(window.label(), token)) dictation::apply_low_latency_mode(app);
}

void release_web_mic_claim(const framework::App& app, std::string_view window_label) {
  if (!release_web_mic_claim_of_window(window_label)) return;
  app.runtime().spawn_blocking([app] { dictation::apply_low_latency_mode(app); });
}

}  // namespace pelzan::recorder
