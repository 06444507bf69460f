// The background cloud task and the usage-event upload.
//
// The task refreshes the cached account record now and then, uploads the new lines of the
// usage event log ("pelzan-events.jsonl") cut down to counts and timings, and runs the memory
// sync; every 240 s, the first time 20 s after start. It runs on a thread of its own and waits
// on the application's clock. How far the log has been handled is kept in
// "pelzan-telemetry.cursor" (a byte offset in decimal digits).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/account.hpp"
#include "core/async_lock.hpp"
#include "core/clock.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::cloud {

inline constexpr std::string_view kTelemetryCursorFileName = "pelzan-telemetry.cursor";
inline constexpr std::string_view kTelemetryPath = "/v1/telemetry/corrections";
inline constexpr std::uint64_t kTelemetryWindowBytes = 4'194'304;
inline constexpr std::size_t kTelemetryBatch = 200;
inline constexpr core::Millis kFirstCloudCycle{20'000};
inline constexpr core::Millis kCloudCycleInterval{240'000};
// The keys of a logged event that may leave the machine.
inline constexpr std::array<std::string_view, 17> kUploadedEventKeys = {
    "id",          "ts",          "kind",          "sessionId",  "sceneId",  "selectionChars",
    "candidateRank", "candidatesShown", "blanksProduced", "blanksShown", "blanksChanged", "outcome",
    "latencyMs",   "fixMs",       "appBundle",     "appVersion", "os"};

// The handled offset; 0 for a missing, unreadable or unparsable file (white space trimmed, an
// optional leading "+") or an unresolved application data directory.
std::uint64_t read_telemetry_cursor();
// Replaces the cursor file with the offset's digits; failures are ignored.
void write_telemetry_cursor(std::uint64_t offset);

// One logged line cut down to an uploaded event (JSON text); nothing when the line is skipped
// (not a JSON object, `noUpload` true, `kind` not a string).
std::optional<std::string> uploaded_event(std::string_view line);

// One upload pass over the event log; answers the number of events sent, or the text that
// ended the pass.
std::expected<std::size_t, std::string> upload_usage_events(CloudAccount& account);

// One cycle of the task (the account refresh, the upload, the memory sync); logs every failure.
void run_cloud_cycle(const framework::App& app, CloudAccount& account, std::uint64_t cycle);

// The task: a thread of its own waiting on the given clock; stopped by its destructor (the
// program's never is). Tests make their own with their own account.
class CloudBackgroundTask {
 public:
  explicit CloudBackgroundTask(CloudAccount* account = nullptr);
  ~CloudBackgroundTask();
  CloudBackgroundTask(const CloudBackgroundTask&) = delete;
  CloudBackgroundTask& operator=(const CloudBackgroundTask&) = delete;

  // Starts the loop (once; later calls do nothing).
  void start(const framework::App& app, std::shared_ptr<const core::Clock> clock);
  // Cycles completed so far.
  std::uint64_t cycles() const { return cycles_.load(); }

 private:
  CloudAccount* account_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> cycles_{0};
  core::WakeSignal stop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Starts the process-wide task on the application's clock (the set-up routine, once).
void start_cloud_background_task(const framework::App& app);

}  // namespace pelzan::cloud
