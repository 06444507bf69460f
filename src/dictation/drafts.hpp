// Draft sessions: the one process-wide record that ties a directly inserted dictation to its
// delivery, and the rule by which a session is begun, re-begun and ended.
//
// The front end numbers each such dictation (ids 1 to 2^53 - 1, each larger than the last).
// The direct-insertion commands (direct_insertion.hpp), the review card, its commit and the
// draft copy all read and change this record, always under `draft_session_lock()`. Where
// several locks are held the order is: the direct-insertion lock, the clipboard lock of
// AppState, the draft-session lock; the review card's slot lock is never held with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/lock.hpp"

namespace pelzan::dictation {

inline constexpr std::uint64_t kMaxDraftSession = (std::uint64_t{1} << 53) - 1;

// A delivery's outcome; 4 stands for "closed without delivery" where a card closes.
enum class DeliveryOutcome : std::uint8_t { Inserted = 0, Dispatched = 1, NotInserted = 2, Uncertain = 3 };
inline constexpr std::uint8_t kNoOutcome = 4;

// "inserted", "dispatched", "notInserted", "uncertain".
std::string_view outcome_json_name(DeliveryOutcome outcome);
// "Inserted", "Dispatched", "NotInserted", "Uncertain" (log lines).
std::string_view outcome_log_name(DeliveryOutcome outcome);

// Phases of a draft session.
enum DraftPhase : std::uint8_t {
  kPhaseIdle = 0,        // begun (or back from a capture)
  kPhaseDispatched = 1,  // the text was handed to the target; phase_data holds its SHA-256
  kPhaseCapturing = 2,   // the insertion target is being captured
  kPhaseCaptured = 3,    // the target was captured; phase_data[0] holds a flag byte
  kPhaseSettled = 4,     // the insertion ended; fallback_outcome tells how
  kPhaseCopied = 5,      // a clipboard fallback copied the draft
};

struct DraftSession {
  std::uint64_t id = 0;  // 0: no session
  std::uint8_t phase = kPhaseIdle;
  std::array<std::uint8_t, 32> phase_data{};
  std::uint8_t fallback_outcome = static_cast<std::uint8_t>(DeliveryOutcome::NotInserted);
  bool superseded = false;
};

// The error texts of the draft operations.
inline constexpr std::string_view kInvalidDraft = "Invalid draft";
inline constexpr std::string_view kDraftSuperseded = "Draft session was superseded";
inline constexpr std::string_view kDraftNotEligible = "Draft is not eligible for clipboard fallback";
inline constexpr std::string_view kDraftUnavailable = "Draft session unavailable";
inline constexpr std::string_view kClipboardUnavailable = "Clipboard unavailable";

// The process-wide record and its lock.
core::Poisonable<DraftSession>& draft_session_lock();

bool valid_draft_id(std::uint64_t id);

// The begin rule on a record whose lock the caller holds: ids outside 1..2^53-1 and ids below
// the current one change nothing; a higher id clears `superseded`; a higher id, or the current
// id while capturing or captured, becomes current in the idle phase with the outcome
// notInserted; the current id in any other phase stays as it is.
void draft_session_begin(DraftSession& session, std::uint64_t id);

// Under the lock: the id is older than the current one, or is the current one and was
// superseded. True when the lock is unusable.
bool draft_session_superseded(std::uint64_t id);
// Under the lock: the begin rule.
void reopen_draft_session(std::uint64_t id);
// Under the lock: the begin rule, then, for a valid id not below the current one, superseded.
void close_draft_session(std::uint64_t id);
// The dictation cancel: for a current valid id, capturing or captured goes back to idle and the
// session is superseded (its pending delivery never happens). Nothing when the lock is unusable.
void request_dictation_cancel();

// The settled outcome of a session for the review card: newer than the current session:
// notInserted; older: uncertain; the current one by its phase (idle or capturing: notInserted,
// dispatched: dispatched, settled: its stored outcome, copied: uncertain, captured: none).
// A poisoned lock answers uncertain.
std::optional<DeliveryOutcome> draft_session_outcome(std::uint64_t id);

// The text without leading and trailing white space (Unicode white space, as the front end's
// trim sees it).
std::string_view trim_white(std::string_view text);
// The number of Unicode scalar values of UTF-8 text (a malformed byte counts as one).
std::size_t count_scalars(std::string_view text);
// Trimmed of white space, not empty, no NUL.
bool usable_draft_text(std::string_view text);
// SHA-256 of the text.
std::array<std::uint8_t, 32> draft_digest(std::string_view text);

// Tests: the record back to its start state, lock usable.
void reset_draft_session_for_tests();

}  // namespace pelzan::dictation
