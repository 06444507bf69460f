// The low-latency mode: with the preference `lowLatencyPreroll` on, the microphone of the
// capture object stays open between dictations so that the capture loop keeps the last moments
// as pre-roll; with it off an idle microphone is released. Nothing changes while the recorder
// holds the microphone or a level test runs, nor during a recording. Log target "pelzan".
//
// MicrophoneServices is what the microphone commands outside dictation (this mode and the
// level test of mic_test.hpp) need of the application.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/audio_host.hpp"
#include "audio/capture.hpp"
#include "audio/events.hpp"
#include "core/clock.hpp"

namespace pelzan::audio {

struct MicrophoneServices {
  std::shared_ptr<AudioHost> host;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const core::Clock> clock = core::system_clock();
  // The application state's capture slot, held by the services: a call on a background task
  // can outlast the application's teardown.
  std::shared_ptr<CaptureSlot> capture;
  // Nothing: the process-wide registry.
  std::shared_ptr<LevelTestRegistry> level_tests;
  // The recorder records or a page holds the microphone; nothing: never.
  std::function<bool()> recorder_holds_microphone;
  // Preferences; nothing: load_settings().
  std::function<bool()> low_latency_preroll;
  // A Right Ctrl press still needs the microphone (press.hpp): switching the mode off leaves it
  // open for that press. Nothing: never.
  std::function<bool()> press_needs_microphone;
  std::function<std::string()> preferred_microphone;
  // How long a command waits for the level-test thread's start reply.
  core::Millis start_reply_limit{15'000};
};

// Applies `lowLatencyPreroll` to the capture object in the slot (opening or releasing the idle
// microphone). Never fails; an open failure is logged.
void apply_low_latency_mode(const MicrophoneServices& services);

}  // namespace pelzan::audio
