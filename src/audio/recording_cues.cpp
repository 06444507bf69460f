#include "audio/recording_cues.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/data_file.hpp"
#include "core/lock.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace pelzan::audio {
namespace {

const std::shared_ptr<spdlog::logger>& cues_log() {
  static const auto l = config::log_target("pelzan::recording_cues");
  return l;
}

struct CuesState {
  std::uint64_t generation = 0;
  AppliedCue applied;
};

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<float> parse_level(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Undoes a recorded change through the controller (a controller that changes nothing ignores it).
void undo(SystemAudioControl& control, const AppliedCue& applied) {
  if (const auto* m = std::get_if<CueMuted>(&applied)) {
    control.set_mute(m->target, false);
  } else if (const auto* l = std::get_if<CueLowered>(&applied)) {
    control.set_volume_level(l->target, l->previous);
  }
}

// Removes the marker: a file, or a link in its place. Anything else at the path (a FIFO, a
// folder) was never a marker and is left as it is.
void remove_marker(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !(std::filesystem::is_regular_file(st) || std::filesystem::is_symlink(st))) return;
  std::filesystem::remove(path, ec);
}

}  // namespace

struct RecordingCues::Shared {
  Options options;
  core::Poisonable<CuesState> state;
  mutable std::mutex deferred_mutex;
  mutable std::condition_variable deferred_cv;
  int deferred = 0;

  std::optional<std::filesystem::path> marker_path() const {
    auto dir = options.marker_dir ? options.marker_dir() : std::nullopt;
    if (!dir) return std::nullopt;
    return *dir / std::string(kMuteMarkerFileName);
  }

  // The cause of the last marker write that failed and was logged; empty after a success.
  std::mutex said_mutex;
  std::string said;

  void note_marker(const std::filesystem::path& path, const std::string& error) {
    std::lock_guard lk(said_mutex);
    if (error.empty()) {
      said.clear();
      return;
    }
    if (said == error) return;
    said = error;
    cues_log()->warn("[Cues] {} cannot be written ({}); the cue stands without a marker to undo it after a crash",
                     path.string(), error);
  }

  // Step 5 of an apply: the policy under the state lock, then the marker.
  void apply_now(std::uint64_t g, RecordingAudioMode mode) {
    auto st = state.lock();
    if (!st) return;
    if ((*st)->generation != g) return;
    if (!run_cue_policy(*options.control, mode, (*st)->applied)) return;
    if (auto path = marker_path()) {
      // The user's alone, like every file of the data folder, and never opened for blocking
      // I/O. A marker that cannot be written leaves nothing to undo after a crash; the cue
      // stands, and the cause is logged once.
      std::string error;
      if (auto file = core::open_data_file(*path, core::DataFileWrite::Truncate)) {
        if (const int err = core::write_all(file->fd(), mute_marker_text((*st)->applied)); err != 0)
          error = fmt::format("{} (os error {})", std::strerror(err), err);
      } else {
        error = file.error().text();
      }
      note_marker(*path, error);
    }
    cues_log()->info("[Cues] system output {} applied while recording", recording_audio_mode_name(mode));
  }
};

// ---- modes and markers ------------------------------------------------------------------------------

std::string_view recording_audio_mode_name(RecordingAudioMode mode) {
  switch (mode) {
    case RecordingAudioMode::Off:
      return "Off";
    case RecordingAudioMode::Duck:
      return "Duck";
    case RecordingAudioMode::Mute:
      return "Mute";
  }
  return "Off";
}

RecordingAudioMode resolve_recording_audio_mode(std::string_view mode, bool mute_while_recording) {
  const std::string word = settings::text::trim_lower(mode);
  if (word == "off") return RecordingAudioMode::Off;
  if (word == "duck") return RecordingAudioMode::Duck;
  if (word == "mute") return RecordingAudioMode::Mute;
  return mute_while_recording ? RecordingAudioMode::Mute : RecordingAudioMode::Off;
}

std::string mute_marker_text(const AppliedCue& applied) {
  if (const auto* m = std::get_if<CueMuted>(&applied)) return std::to_string(m->target);
  if (const auto* l = std::get_if<CueLowered>(&applied)) return fmt::format("duck:{}:{:.4f}", l->target, l->previous);
  return {};
}

std::optional<AppliedCue> parse_mute_marker(std::string_view text) {
  const std::string_view t = settings::text::trim(text);
  if (t.starts_with("duck:")) {
    const std::string_view rest = t.substr(5);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto target = parse_u32(rest.substr(0, colon));
    auto level = parse_level(rest.substr(colon + 1));
    if (!target || !level) return std::nullopt;
    return AppliedCue{CueLowered{*target, *level}};
  }
  if (auto target = parse_u32(t)) return AppliedCue{CueMuted{*target}};
  return std::nullopt;
}

// ---- the policy -----------------------------------------------------------------------------------------

bool run_cue_policy(SystemAudioControl& control, RecordingAudioMode mode, AppliedCue& applied) {
  if (mode == RecordingAudioMode::Off || !std::holds_alternative<std::monostate>(applied)) return false;

  if (mode == RecordingAudioMode::Duck) {
    if (control.mute_state().state == MuteState::Muted) return false;
    auto target = control.volume_target();
    auto level = control.volume_level();
    if (target && level) {
      if (*level <= 0.15f) return false;
      const float lowered = std::min(*level, std::max(0.15f * *level, 0.05f));
      if (control.set_volume_level(*target, lowered)) {
        applied = CueLowered{*target, *level};
        return true;
      }
    }
    const MuteQuery again = control.mute_state();
    if (again.state == MuteState::NotMuted && control.set_mute(again.target, true)) {
      applied = CueMuted{again.target};
      return true;
    }
    return false;
  }

  // Mute
  const MuteQuery q = control.mute_state();
  if (q.state == MuteState::Muted) return false;
  if (q.state == MuteState::NotMuted && control.set_mute(q.target, true)) {
    applied = CueMuted{q.target};
    return true;
  }
  auto target = control.volume_target();
  auto level = control.volume_level();
  if (target && level && *level > 0.01f && control.set_volume_level(*target, 0.0f)) {
    applied = CueLowered{*target, *level};
    return true;
  }
  return false;
}

// ---- RecordingCues ----------------------------------------------------------------------------------------

RecordingCues::RecordingCues(Options options) : s_(std::make_shared<Shared>()) {
  if (!options.control) options.control = std::make_shared<InertAudioControl>();
  if (!options.clock) options.clock = core::system_clock();
  s_->options = std::move(options);
}

void RecordingCues::apply_recording_audio_mode() {
  const CuePreferences prefs = s_->options.preferences ? s_->options.preferences() : CuePreferences{};
  std::uint64_t g = 0;
  if (auto st = s_->state.lock()) g = ++(*st)->generation;
  const RecordingAudioMode mode = resolve_recording_audio_mode(prefs.recording_audio_mode, prefs.mute_while_recording);
  if (mode == RecordingAudioMode::Off) return;

  if (!prefs.start_cue) {
    s_->apply_now(g, mode);
    return;
  }
  {
    std::lock_guard lk(s_->deferred_mutex);
    ++s_->deferred;
  }
  auto shared = s_;
  auto finish = [shared] {
    std::lock_guard lk(shared->deferred_mutex);
    --shared->deferred;
    shared->deferred_cv.notify_all();
  };
  try {
    std::thread([shared, g, mode, finish] {
      shared->options.clock->sleep_for(kStartCueDelay);
      shared->apply_now(g, mode);
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    cues_log()->warn("[Cues] deferred apply could not start: {}", e.what());
    finish();
  }
}

void RecordingCues::restore_muted_audio() {
  auto st = s_->state.lock();
  if (!st) return;
  const AppliedCue was = (*st)->applied;
  ++(*st)->generation;
  (*st)->applied = std::monostate{};
  if (std::holds_alternative<std::monostate>(was)) return;
  undo(*s_->options.control, was);
  if (auto path = s_->marker_path()) remove_marker(*path);
}

void RecordingCues::recover_mute_marker() {
  auto path = s_->marker_path();
  if (!path) return;
  const auto text = core::read_store_file_or_nothing(*path);
  if (!text) return;
  if (auto recorded = parse_mute_marker(*text)) undo(*s_->options.control, *recorded);
  remove_marker(*path);
}

std::uint64_t RecordingCues::generation() const {
  auto st = s_->state.lock_ignoring_poison();
  return st->generation;
}

AppliedCue RecordingCues::applied() const {
  auto st = s_->state.lock_ignoring_poison();
  return st->applied;
}

bool RecordingCues::wait_deferred(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->deferred_mutex);
  return s_->deferred_cv.wait_for(lk, timeout, [&] { return s_->deferred == 0; });
}

void RecordingCues::set_poisoned(bool poisoned) { s_->state.set_poisoned(poisoned); }

// ---- the process-wide cues ------------------------------------------------------------------------------------

RecordingCues& recording_cues() {
  static RecordingCues cues(RecordingCues::Options{
      std::make_shared<InertAudioControl>(), core::system_clock(),
      []() -> std::optional<std::filesystem::path> {
        auto dir = config::app_data_dir();
        if (!dir) return std::nullopt;
        return *dir;
      },
      [] {
        const auto s = settings::load_settings();
        return CuePreferences{s.recording_audio_mode, s.mute_while_recording, s.start_cue};
      }});
  return cues;
}

void apply_recording_audio_mode() { recording_cues().apply_recording_audio_mode(); }
void restore_muted_audio() { recording_cues().restore_muted_audio(); }
void recover_mute_marker() { recording_cues().recover_mute_marker(); }

}  // namespace pelzan::audio
