#include "audio/press.hpp"

namespace pelzan::audio {

void PressKeeper::pressed(std::uint64_t press, core::SteadyTime at, core::SteadyTime now, bool possible) {
  std::lock_guard g(mutex_);
  if (press < press_) return;  // an older press told late
  press_ = press;
  phase_ = Phase::Pending;
  at_ = at > now ? now : at;
  deadline_ = now + kPressOutcomeBound;
  possible_ = possible;
  told_ = now;
}

void PressKeeper::held(std::uint64_t press, core::SteadyTime now) {
  std::lock_guard g(mutex_);
  if (press != press_ || phase_ != Phase::Pending) return;
  phase_ = Phase::Held;
  deadline_ = now + kPressStartBound;
}

bool PressKeeper::came_to_nothing(std::uint64_t press) {
  std::lock_guard g(mutex_);
  if (press != press_ || phase_ == Phase::None) return false;
  phase_ = Phase::None;
  return true;
}

std::optional<PressKeeper::Claim> PressKeeper::claim(core::SteadyTime now) {
  std::lock_guard g(mutex_);
  if (phase_ != Phase::Held || !live(now)) return std::nullopt;
  phase_ = Phase::None;
  claimed_ = Claim{press_, at_};
  return claimed_;
}

void PressKeeper::release_claim(std::uint64_t press) {
  std::lock_guard g(mutex_);
  if (claimed_ && claimed_->press == press) claimed_.reset();
}

void PressKeeper::return_claim(std::uint64_t press, core::SteadyTime now) {
  std::lock_guard g(mutex_);
  if (!claimed_ || claimed_->press != press || press_ != press || phase_ != Phase::None) return;
  phase_ = Phase::Held;
  deadline_ = now + kPressStartBound;
}

std::optional<core::SteadyTime> PressKeeper::kept_press(core::SteadyTime now) const {
  std::lock_guard g(mutex_);
  if (!live(now)) return std::nullopt;
  return at_;
}

std::optional<core::SteadyTime> PressKeeper::claimed_at() const {
  std::lock_guard g(mutex_);
  if (!claimed_) return std::nullopt;
  return claimed_->at;
}

std::optional<core::SteadyTime> PressKeeper::newest(core::SteadyTime now) const {
  std::lock_guard g(mutex_);
  if (live(now)) return at_;
  if (claimed_) return claimed_->at;
  return std::nullopt;
}

std::optional<core::SteadyTime> PressKeeper::first_after(core::SteadyTime after, core::SteadyTime now) const {
  std::lock_guard g(mutex_);
  std::optional<core::SteadyTime> first;
  if (claimed_ && claimed_->at > after) first = claimed_->at;
  if (live(now) && at_ > after && (!first || at_ < *first)) first = at_;
  return first;
}

std::optional<PressKeeper::Newer> PressKeeper::newer_than(core::SteadyTime after, core::SteadyTime now) const {
  std::lock_guard g(mutex_);
  std::optional<Newer> first;
  if (claimed_ && claimed_->at > after) first = Newer{claimed_->at - kPressLead, claimed_->at - kPressLead};
  if (live(now) && at_ > after && (!first || at_ - kPressLead < first->from))
    first = Newer{at_ - kPressLead, possible_ ? std::max(told_, at_ - kPressLead) : at_ - kPressLead};
  return first;
}

bool PressKeeper::expire(core::SteadyTime now) {
  std::lock_guard g(mutex_);
  if (phase_ == Phase::None || now < deadline_) return false;
  phase_ = Phase::None;
  return true;
}

PressKeeper::Phase PressKeeper::phase() const {
  std::lock_guard g(mutex_);
  return phase_;
}

}  // namespace pelzan::audio
