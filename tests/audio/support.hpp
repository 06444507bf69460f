// Shared helpers of the capture tests: the log lines of one target, a detector that never hears
// speech, and a small capture loop that answers the capture commands the way the real loop does
// at its edges (Start, Stop with the samples of the recording, Shutdown, the end of the audio)
// and records what it saw.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/vad.hpp"
#include "support/log_capture.hpp"

namespace pelzan::audio::testing {

// Every record of the audio targets, collected by one capture attached before main() runs
// (before any test thread logs). LogLines shows the lines of one target written since it was
// made.
inline testsupport::LogCapture& log_hub() {
  static testsupport::LogCapture& hub = testsupport::process_log_capture(
      {"pelzan::audio::capture", "pelzan::audio::devices", "pelzan::recording_cues", "pelzan", "pelzan::audio::portaudio"});
  return hub;
}
inline const bool kLogHubReady = (log_hub(), true);

class LogLines : public testsupport::LogLines {
 public:
  explicit LogLines(std::string_view target) : testsupport::LogLines(log_hub(), target) {}
};

// A detector that never hears speech; the capture object only holds it.
struct QuietVad final : VadModel {
  VadResult push_frame(std::span<const float>) override { return std::optional<std::span<const float>>{}; }
  void reset() override {}
};

// What the scripted loop saw, shared with the test.
struct LoopLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> commands;  // "Start 7 scene", "SetStreaming true", "Stop", "Cancel", "Shutdown"
  std::size_t chunks = 0;
  std::size_t paused = 0;
  std::uint32_t sample_rate = 0;
  int loops_started = 0;
  int loops_ended = 0;
  bool ignore_shutdown = false;  // a loop that hangs: only worker_given_up ends it

  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, timeout, pred);
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return commands;
  }
};

// A capture loop: keeps the chunks of a recording and answers Stop with them; ends on
// Shutdown or on the end of the audio, answering the session when a recording with one ran.
inline CaptureLoop scripted_loop(std::shared_ptr<LoopLog> log) {
  return [log](CaptureLoopContext& ctx) -> std::optional<std::uint64_t> {
    {
      std::lock_guard g(log->mutex);
      ++log->loops_started;
      log->sample_rate = ctx.sample_rate;
      log->cv.notify_all();
    }
    auto note = [&](std::string what) {
      std::lock_guard g(log->mutex);
      log->commands.push_back(std::move(what));
      log->cv.notify_all();
    };
    auto ended = [&](std::optional<std::uint64_t> r) {
      std::lock_guard g(log->mutex);
      ++log->loops_ended;
      log->cv.notify_all();
      return r;
    };
    bool recording = false;
    std::optional<std::uint64_t> session;
    std::vector<float> kept;
    const auto& clock = *core::system_clock();
    for (;;) {
      if (ctx.worker_given_up->load()) return ended(std::nullopt);
      core::RecvError err{};
      auto msg = ctx.audio.recv_timeout(clock, std::chrono::milliseconds(10), &err);
      if (!msg && err == core::RecvError::Disconnected) return ended(recording ? session : std::nullopt);
      if (msg) {
        if (std::holds_alternative<AudioStreamError>(*msg)) return ended(recording ? session : std::nullopt);
        if (std::holds_alternative<AudioPaused>(*msg)) {
          std::lock_guard g(log->mutex);
          ++log->paused;
          log->cv.notify_all();
        }
        if (auto* chunk = std::get_if<AudioChunk>(&*msg)) {
          if (recording) kept.insert(kept.end(), chunk->samples.begin(), chunk->samples.end());
          std::lock_guard g(log->mutex);
          ++log->chunks;
          log->cv.notify_all();
        }
      }
      while (auto cmd = ctx.commands.try_recv()) {
        if (auto* start = std::get_if<CaptureStart>(&*cmd)) {
          recording = true;
          session = start->session;
          kept.clear();
          ctx.capture_paused->store(false);
          note("Start " + (session ? std::to_string(*session) : std::string("-")) + " " + start->scene_id);
        } else if (auto* stop = std::get_if<CaptureStop>(&*cmd)) {
          recording = false;
          note("Stop");
          stop->reply.send(std::move(kept));
          kept.clear();
        } else if (std::holds_alternative<CaptureCancel>(*cmd)) {
          recording = false;
          note("Cancel");
        } else if (std::holds_alternative<CaptureShutdown>(*cmd)) {
          note("Shutdown");
          if (!log->ignore_shutdown) return ended(std::nullopt);
        } else if (auto* s = std::get_if<CaptureSetStreaming>(&*cmd)) {
          note(std::string("SetStreaming ") + (s->enabled ? "true" : "false"));
        }
      }
    }
  };
}

}  // namespace pelzan::audio::testing
