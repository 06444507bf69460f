#include "dictation/card_target.hpp"

#include <mutex>

#include "dictation/review_card.hpp"

namespace pelzan::dictation {

namespace {
struct TargetSlot {
  std::mutex mutex;
  std::optional<CardTarget> target;
};
TargetSlot& slot() {
  static TargetSlot s;
  return s;
}
}  // namespace

void clear_card_target() {
  std::lock_guard l(slot().mutex);
  slot().target.reset();
}

std::optional<CardTarget> stored_card_target() {
  std::lock_guard l(slot().mutex);
  return slot().target;
}

void pelzan_card_target(CardTarget target) {
  if (!card_open()) return;
  std::lock_guard l(slot().mutex);
  slot().target = std::move(target);
}

std::optional<CardTarget> pelzan_card_dictation_target() {
  if (!card_open()) return std::nullopt;
  if (!card_focus_taken()) {
    const bool usable = with_review_slot([](const std::optional<ReviewPayload>& p) { return p && !p->passive_recovery; });
    if (!usable) return std::nullopt;
  }
  std::lock_guard l(slot().mutex);
  return slot().target.value_or(CardTarget{});
}

}  // namespace pelzan::dictation
