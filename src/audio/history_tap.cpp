#include "audio/history_tap.hpp"

#include <algorithm>
#include <cmath>

namespace pelzan::audio {

std::int16_t history_sample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

HistoryTap::HistoryTap(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

void HistoryTap::arm(bool enabled) {
  last_ticket_.store(0);
  {
    std::lock_guard g(buffer_mutex_);
    buffer_.clear();
  }
  armed_.store(enabled);
}

void HistoryTap::push(std::span<const float> frame) {
  if (!armed_.load()) return;
  std::lock_guard g(buffer_mutex_);
  if (buffer_.size() >= kHistoryTapMaxSamples) return;
  const std::size_t n = std::min(kHistoryTapMaxSamples - buffer_.size(), frame.size());
  const std::size_t at = buffer_.size();
  buffer_.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) buffer_[at + i] = history_sample(frame[i]);
}

std::optional<std::uint64_t> HistoryTap::take() {
  if (!armed_.exchange(false)) return std::nullopt;
  std::vector<std::int16_t> samples;
  {
    std::lock_guard g(buffer_mutex_);
    samples.swap(buffer_);
  }
  if (samples.empty()) return std::nullopt;
  const std::uint64_t ticket = ticket_counter_.fetch_add(1) + 1;
  std::lock_guard g(pending_mutex_);
  pending_.push_back({std::move(samples), ticket, clock_->now()});
  while (pending_.size() > kHistoryTapMaxPending) pending_.pop_front();
  last_ticket_.store(ticket);
  return ticket;
}

std::optional<std::vector<std::int16_t>> HistoryTap::take_pending(std::uint64_t ticket, core::Millis max_age) {
  std::lock_guard g(pending_mutex_);
  const auto now = clock_->now();
  std::erase_if(pending_, [&](const Pending& p) { return now - p.created_at > max_age; });
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.ticket == ticket; });
  if (it == pending_.end()) return std::nullopt;
  std::vector<std::int16_t> samples = std::move(it->samples);
  pending_.erase(it);
  return samples;
}

void HistoryTap::reset() {
  armed_.store(false);
  last_ticket_.store(0);
  {
    std::lock_guard g(buffer_mutex_);
    buffer_.clear();
  }
  std::lock_guard g(pending_mutex_);
  pending_.clear();
}

std::size_t HistoryTap::buffered() const {
  std::lock_guard g(buffer_mutex_);
  return buffer_.size();
}

HistoryTap& history_tap() {
  static HistoryTap tap;
  return tap;
}

void history_tap_arm(bool enabled) { history_tap().arm(enabled); }
void history_tap_push(std::span<const float> frame) { history_tap().push(frame); }
std::optional<std::uint64_t> history_tap_take() { return history_tap().take(); }
std::optional<std::vector<std::int16_t>> history_tap_take_pending(std::uint64_t ticket, core::Millis max_age) {
  return history_tap().take_pending(ticket, max_age);
}
void history_tap_reset() { history_tap().reset(); }
std::optional<std::uint64_t> history_tap_last_ticket() {
  const std::uint64_t t = history_tap().last_ticket();
  return t == 0 ? std::nullopt : std::optional<std::uint64_t>(t);
}

}  // namespace pelzan::audio
