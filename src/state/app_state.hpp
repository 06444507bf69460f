// The shell's managed states: the records the application shell registers and the feature
// modules read through the framework (app.state<AppState>()). They live below both, so that a
// feature module never includes the shell.
//
// AppState is never locked as a whole: each member has its own lock. `audio_capture` is the
// lock other modules call "the lock of AppState". PerformanceState and LlmPerformanceState
// hold the two speed-statistics trackers (history/performance.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "audio/capture.hpp"
#include "core/lock.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "framework/event.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "framework/tray.hpp"
#include "history/performance.hpp"

namespace pelzan::state {

// Set once when the application exits; wakes the shell's own threads so they end.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    {
      std::lock_guard l(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
};

// The page that started the recording in the capture slot, and when. Read and written only
// under the lock of AppState::audio_capture. A page serial of 0 is a start no page made (the
// native side, tests): it is never taken for an ended page.
struct RecordingOwner {
  std::optional<framework::PageRef> page;
  core::SteadyTime started{};
};

struct AppState {
  std::shared_ptr<core::Poisonable<std::optional<framework::TrayIcon>>> tray =
      std::make_shared<core::Poisonable<std::optional<framework::TrayIcon>>>();
  std::shared_ptr<audio::CaptureSlot> audio_capture = std::make_shared<audio::CaptureSlot>();
  std::shared_ptr<RecordingOwner> recording_owner = std::make_shared<RecordingOwner>();
  // The dictation starts waiting for the lock of audio_capture, and the stops under way (see
  // start_vad_recording).
  audio::SharedCount starts_waiting = std::make_shared<std::atomic<std::uint32_t>>(0);
  audio::SharedCount stops_running = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The latest Right Ctrl press, told by the key watch, whose audio the capture loop keeps until
  // a start claims it or it comes to nothing (audio/press.hpp).
  std::shared_ptr<audio::PressKeeper> press = std::make_shared<audio::PressKeeper>();
  // The microphone's close after a stop, put off for a moment (recording_commands.cpp): a press
  // right after a release finds the microphone still open instead of reopening it, which takes
  // the sound server a tenth of a second or more before audio flows again. Replaced by each
  // stop; dropping it cancels the close.
  std::shared_ptr<core::Poisonable<std::unique_ptr<core::TimerHandle>>> microphone_linger =
      std::make_shared<core::Poisonable<std::unique_ptr<core::TimerHandle>>>();
  // Guards no value: held by a clipboard paste so that pastes do not overlap.
  std::shared_ptr<core::Poisonable<bool>> clipboard_lock = std::make_shared<core::Poisonable<bool>>(false);
  std::shared_ptr<core::Poisonable<bool>> float_panel_visible = std::make_shared<core::Poisonable<bool>>(false);
  std::shared_ptr<core::Poisonable<bool>> streaming_mode = std::make_shared<core::Poisonable<bool>>(true);
  std::shared_ptr<core::Poisonable<bool>> esc_registered = std::make_shared<core::Poisonable<bool>>(false);
  // The Ctrl+Escape registration made beside Escape (see register_esc_cancel); dropping it
  // removes only this registration.
  std::shared_ptr<core::Poisonable<std::optional<framework::ShortcutRegistration>>> esc_with_trigger =
      std::make_shared<core::Poisonable<std::optional<framework::ShortcutRegistration>>>();
  // Escape bound through the desktop while a recording runs (see RecordingHooks).
  std::shared_ptr<core::Poisonable<std::shared_ptr<void>>> esc_desktop =
      std::make_shared<core::Poisonable<std::shared_ptr<void>>>();
  // The listeners the setup routine registers; they stay registered as long as the state lives.
  std::shared_ptr<core::Poisonable<std::vector<framework::EventListener>>> listeners =
      std::make_shared<core::Poisonable<std::vector<framework::EventListener>>>();
  // The handler that ends what a page owned when it ends (set up with the services).
  std::shared_ptr<core::Poisonable<framework::PageEndListener>> page_end_listener =
      std::make_shared<core::Poisonable<framework::PageEndListener>>();
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
};

// The recognition and the language-model speed statistics.
using PerformanceState = history::PerformanceState;
using LlmPerformanceState = history::LlmPerformanceState;

}  // namespace pelzan::state
