// The microphone level test of the settings page: the selected microphone on a stream of its
// own, its loudest level reported every 50 ms as "mic-level-test" for at most 20 s, then
// "mic-level-test-ended" with the reason ("stopped", "error" or "timeout"). At most one test
// runs; it never runs beside a recording or the idle low-latency microphone. Log target
// "pelzan::audio::devices".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/low_latency.hpp"
#include "core/json/codec.hpp"
#include "records/shared.hpp"

namespace pelzan::audio {

inline constexpr std::uint64_t kLevelTestMaxSecs = 20;
inline constexpr core::Millis kLevelTestPoll{50};
inline constexpr float kLevelFloorDb = -90.0f;

// A stop request that also wakes the test thread from its poll wait.
class StopSignal {
 public:
  void raise();
  bool raised() const { return flag_.load(std::memory_order_acquire); }
  // Waits on `clock` until `deadline` or the stop; answers raised().
  bool wait_until(const core::Clock& clock, core::SteadyTime deadline);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The slot of the running level test and the test counter (testIds count from 1).
class LevelTestRegistry {
 public:
  struct Entry {
    std::shared_ptr<StopSignal> stop;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();  // a thread still attached is left to finish alone
  };

  ~LevelTestRegistry();

  std::uint64_t next_test_id() { return counter_.fetch_add(1) + 1; }
  // Registers a started test; one found there gets its stop raised and is let go.
  void register_test(Entry entry);
  // Takes the test out, raises its stop and waits for its thread.
  void stop_and_wait();
  // Raises the stop of the registered test and lets it finish alone (it stays registered).
  void stop_without_waiting();
  // A test is registered and its thread has not finished.
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::atomic<std::uint64_t> counter_{0};
};

// The process-wide registry.
std::shared_ptr<LevelTestRegistry> level_test_registry();

// The dictation start's stop of a running level test (with waiting).
inline void stop_mic_level_test_worker() { level_test_registry()->stop_and_wait(); }

// Payload of "mic-level-test": levels in [0, 1], rmsDb never below -90.
struct MicLevelSample {
  std::uint64_t test_id = 0;
  float rms = 0;
  float peak = 0;
  float rms_db = 0;
};

// Payload of "mic-level-test-ended".
struct MicLevelEnded {
  std::uint64_t test_id = 0;
  std::string reason;
};

// 20 × log10(rms), -90 for rms ≤ 0 and never below -90.
float level_db(float rms);

// The command start_mic_level_test. Answers "RECORDER_MIC_BUSY" while the recorder or a
// recording holds the microphone; stops an earlier test and the idle low-latency microphone;
// "Failed to open microphone: …" when the stream cannot be opened.
std::expected<records::MicLevelTestStarted, std::string> start_mic_level_test(const MicrophoneServices& services);

// The command stop_mic_level_test: stops the test (waiting for it), then re-applies the
// low-latency mode.
void stop_mic_level_test(const MicrophoneServices& services);

}  // namespace pelzan::audio

template <>
struct pelzan::json::Record<pelzan::audio::MicLevelSample> {
  using S = pelzan::audio::MicLevelSample;
  static constexpr std::string_view name = "MicLevelSample";
  static constexpr auto fields = std::make_tuple(field("testId", &S::test_id), field("rms", &S::rms),
                                                 field("peak", &S::peak), field("rmsDb", &S::rms_db));
};

template <>
struct pelzan::json::Record<pelzan::audio::MicLevelEnded> {
  using S = pelzan::audio::MicLevelEnded;
  static constexpr std::string_view name = "MicLevelEnded";
  static constexpr auto fields = std::make_tuple(field("testId", &S::test_id), field("reason", &S::reason));
};
