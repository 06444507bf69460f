// The history audio tap: a 16-bit copy of the 16 kHz signal of a dictation, kept while the tap
// is armed (at most 600 s), filed at the stop as a pending recording under a ticket (1, 2, …
// within a run) for the history to pick up; at most 3 pending recordings are held.
//
// One process-wide tap (the history_tap_* functions) serves the program; HistoryTap itself can
// be made with its own clock for tests. The buffer lock and the pending lock are never held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"

namespace pelzan::audio {

inline constexpr std::size_t kHistoryTapMaxSamples = 9'600'000;  // 600 s at 16 kHz
inline constexpr std::size_t kHistoryTapMaxPending = 3;

// One float sample as the tap stores it: clamped to [-1, 1], × 32767, nearest integer with
// halves away from zero.
std::int16_t history_sample(float x);

class HistoryTap {
 public:
  explicit HistoryTap(std::shared_ptr<const core::Clock> clock = core::system_clock());

  // Empties the buffer, clears the last ticket and arms (or disarms) the tap.
  void arm(bool enabled);
  // Appends a converted copy of one 16 kHz frame while armed (up to the cap).
  void push(std::span<const float> frame);
  // Disarms; files what was kept as a pending recording and answers its ticket. Nothing when
  // the tap was not armed or kept nothing.
  std::optional<std::uint64_t> take();
  // Drops pending recordings older than `max_age`, then removes and answers the one filed
  // under `ticket`.
  std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t ticket, core::Millis max_age);
  // Disarms, clears the last ticket, empties the buffer and drops every pending recording.
  void reset();

  // The ticket of the most recent pending recording; 0: none.
  std::uint64_t last_ticket() const { return last_ticket_.load(); }
  bool armed() const { return armed_.load(); }
  std::size_t buffered() const;

 private:
  struct Pending {
    std::vector<std::int16_t> samples;
    std::uint64_t ticket = 0;
    core::SteadyTime created_at;
  };

  std::shared_ptr<const core::Clock> clock_;
  std::atomic<bool> armed_{false};
  mutable std::mutex buffer_mutex_;
  std::vector<std::int16_t> buffer_;
  std::atomic<std::uint64_t> ticket_counter_{0};
  std::atomic<std::uint64_t> last_ticket_{0};
  std::mutex pending_mutex_;
  std::deque<Pending> pending_;
};

// The process-wide tap.
HistoryTap& history_tap();

void history_tap_arm(bool enabled);
void history_tap_push(std::span<const float> frame);
std::optional<std::uint64_t> history_tap_take();
std::optional<std::vector<std::int16_t>> history_tap_take_pending(std::uint64_t ticket, core::Millis max_age);
void history_tap_reset();
// What history_audio_ticket answers: the last ticket, nothing when 0.
std::optional<std::uint64_t> history_tap_last_ticket();

}  // namespace pelzan::audio
