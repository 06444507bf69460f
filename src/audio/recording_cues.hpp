// Recording cues: while a dictation records, other audio of the computer may be muted or
// ducked (lowered) as the preferences say, and put back when the dictation ends. Changes go
// through a system-audio controller; the controller of this platform supports none of its
// operations (every query answers unknown or nothing, every change is not done), so other
// audio is never touched. The mechanism around it still runs at every dictation: mode
// resolution, generation counting, the deferred apply 220 ms after the start when the start
// cue is on, the marker file "muted-by-pelzan" in the application data directory, restore and
// start-up recovery. Nothing here reports an error. Log target "pelzan::recording_cues".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"

namespace pelzan::audio {

enum class RecordingAudioMode { Off, Duck, Mute };

// "Off", "Duck", "Mute".
std::string_view recording_audio_mode_name(RecordingAudioMode mode);

// `recordingAudioMode` trimmed and ASCII lower-cased: "off", "duck", "mute"; any other text
// follows `muteWhileRecording` (Mute when on, Off when off).
RecordingAudioMode resolve_recording_audio_mode(std::string_view mode, bool mute_while_recording);

enum class MuteState { NotMuted, Muted, Unknown };

struct MuteQuery {
  std::uint32_t target = 0;
  MuteState state = MuteState::Unknown;
};

// The system-audio controller, operations in the order the policy uses them.
class SystemAudioControl {
 public:
  virtual ~SystemAudioControl() = default;
  virtual MuteQuery mute_state() = 0;
  virtual bool set_mute(std::uint32_t target, bool muted) = 0;
  virtual std::optional<std::uint32_t> volume_target() = 0;
  virtual std::optional<float> volume_level() = 0;  // 0 to 1
  virtual bool set_volume_level(std::uint32_t target, float level) = 0;
};

// This platform's controller: changes nothing.
class InertAudioControl final : public SystemAudioControl {
 public:
  MuteQuery mute_state() override { return {0, MuteState::Unknown}; }
  bool set_mute(std::uint32_t, bool) override { return false; }
  std::optional<std::uint32_t> volume_target() override { return std::nullopt; }
  std::optional<float> volume_level() override { return std::nullopt; }
  bool set_volume_level(std::uint32_t, float) override { return false; }
};

// What the cues changed and must undo.
struct CueMuted {
  std::uint32_t target = 0;
  bool operator==(const CueMuted&) const = default;
};
struct CueLowered {
  std::uint32_t target = 0;
  float previous = 0;
  bool operator==(const CueLowered&) const = default;
};
using AppliedCue = std::variant<std::monostate, CueMuted, CueLowered>;

inline constexpr std::string_view kMuteMarkerFileName = "muted-by-pelzan";
// The marker's content: "3" for a mute of target 3, "duck:3:0.8000" for a duck of target 3 from
// level 0.8. Empty for nothing applied.
std::string mute_marker_text(const AppliedCue& applied);
// The change a marker records (trimmed first); nothing when it cannot be read.
std::optional<AppliedCue> parse_mute_marker(std::string_view text);

// The policy for one apply: acts only while nothing is applied and the mode is not Off; records
// the change in `applied` and answers whether it made one.
bool run_cue_policy(SystemAudioControl& control, RecordingAudioMode mode, AppliedCue& applied);

struct CuePreferences {
  std::string recording_audio_mode;
  bool mute_while_recording = false;
  bool start_cue = false;
};

class RecordingCues {
 public:
  static constexpr core::Millis kStartCueDelay{220};

  struct Options {
    std::shared_ptr<SystemAudioControl> control;
    std::shared_ptr<const core::Clock> clock;
    // The application data directory; nothing while it is unknown.
    std::function<std::optional<std::filesystem::path>()> marker_dir;
    std::function<CuePreferences()> preferences;
  };
  explicit RecordingCues(Options options);

  // After the microphone started recording: resolves the mode and applies it, at once or on a
  // detached thread after 220 ms when the start cue is on (only while no restore came since).
  void apply_recording_audio_mode();
  // At stop, cancel and exit: voids a pending deferred apply, undoes and forgets an applied
  // change and deletes the marker.
  void restore_muted_audio();
  // Once at start-up: undoes what a marker left by an earlier run records, then deletes it.
  void recover_mute_marker();

  std::uint64_t generation() const;
  AppliedCue applied() const;
  // Blocks (really) until no deferred apply is pending, or `timeout`; answers whether none is.
  bool wait_deferred(std::chrono::milliseconds timeout) const;
  // For tests: marks the state lock poisoned (or not).
  void set_poisoned(bool poisoned);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// The process-wide cues: this platform's controller, the system clock, the application data
// directory and load_settings().
RecordingCues& recording_cues();
void apply_recording_audio_mode();
void restore_muted_audio();
void recover_mute_marker();

}  // namespace pelzan::audio
