#include "dictation/direct_insertion.hpp"

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "dictation/log.hpp"

namespace pelzan::dictation {

namespace {

struct CaptureFailure {
  const char* reason;
  bool no_editor;
};

// The platform step that would find the editor under the caret. There is none here.
CaptureFailure capture_target(bool /*keyboard_hold*/) { return {"unsupported_platform", false}; }

}  // namespace

core::Poisonable<bool>& direct_insert_lock() {
  static core::Poisonable<bool> lock;
  return lock;
}

std::string pelzan_direct_capture(std::uint64_t session, std::optional<bool> /*native_paste*/,
                                  std::optional<bool> keyboard_hold) {
  {
    auto g = draft_session_lock().lock();
    if (!g) return "unavailable";
    DraftSession& s = **g;
    if (!(session > s.id && session <= kMaxDraftSession)) return "unavailable";
    s.id = session;
    s.superseded = false;
    s.phase = kPhaseCapturing;
    s.phase_data = {};
    s.fallback_outcome = static_cast<std::uint8_t>(DeliveryOutcome::NotInserted);
  }
  const CaptureFailure failure = capture_target(keyboard_hold.value_or(false));
  auto g = draft_session_lock().lock();
  if (!g) return "unavailable";
  DraftSession& s = **g;
  if (s.id != session || s.phase != kPhaseCapturing) return "unavailable";
  s.phase = kPhaseIdle;
  direct_log().info("[pelzan-direct] {} reason={}", "capture", failure.reason);
  return failure.no_editor ? "no_editor" : "unavailable";
}

DeliveryOutcome direct_session_dispatch(std::uint64_t session) {
  auto outer = direct_insert_lock().lock();
  if (!outer) return DeliveryOutcome::Uncertain;
  auto g = draft_session_lock().lock();
  if (!g) return DeliveryOutcome::Uncertain;
  DraftSession& s = **g;
  if (session > s.id) return DeliveryOutcome::NotInserted;
  if (session < s.id) return DeliveryOutcome::Uncertain;
  switch (s.phase) {
    case kPhaseCapturing:
      // A capture still running is abandoned; its completion finds the phase changed.
      s.phase = kPhaseIdle;
      return DeliveryOutcome::NotInserted;
    case kPhaseIdle:
      return DeliveryOutcome::NotInserted;
    case kPhaseSettled:
      return s.fallback_outcome <= 3 ? static_cast<DeliveryOutcome>(s.fallback_outcome) : DeliveryOutcome::Uncertain;
    default:
      // Dispatched, captured or copied: the text may already be somewhere.
      return DeliveryOutcome::Uncertain;
  }
}

std::string pelzan_direct_insert(std::uint64_t session, const std::string& /*text*/) {
  const DeliveryOutcome outcome = direct_session_dispatch(session);
  auto ms = core::system_clock()->unix_millis();
  direct_log().info("[voice-timing] target={} event=insert_result outcome={} at_ms={}", session,
                    outcome_log_name(outcome), ms < 0 ? 0 : ms);
  return std::string(outcome_json_name(outcome));
}

void pelzan_direct_cancel(std::uint64_t session) { close_draft_session(session); }

void reset_direct_insertion_for_tests() { direct_insert_lock().set_poisoned(false); }

}  // namespace pelzan::dictation
