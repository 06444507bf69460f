// Direct insertion of a dictation: the three commands the front end sends for a directly
// inserted dictation and the insertion decision, all over the one draft-session record
// (drafts.hpp).
//
// This platform cannot capture an insertion target: the capture step fails at once with the
// reason "unsupported_platform", so a session never holds a target, an insertion answers
// notInserted or uncertain, and the text reaches the user through the clipboard fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/lock.hpp"
#include "dictation/drafts.hpp"

namespace pelzan::dictation {

// The direct-insertion lock: guards no data; the insertion decision and the clipboard
// fallbacks hold it for their whole run, before the clipboard and draft-session locks.
core::Poisonable<bool>& direct_insert_lock();

// pelzan_direct_capture {session, nativePaste, keyboardHold}: "unavailable" or "no_editor".
std::string pelzan_direct_capture(std::uint64_t session, std::optional<bool> native_paste,
                                  std::optional<bool> keyboard_hold);
// The insertion decision for a session (blocking).
DeliveryOutcome direct_session_dispatch(std::uint64_t session);
// pelzan_direct_insert {session, text, raw, sceneId}: the outcome's JSON word.
std::string pelzan_direct_insert(std::uint64_t session, const std::string& text);
// pelzan_direct_cancel {session}: ends the session (close_draft_session).
void pelzan_direct_cancel(std::uint64_t session);

// Tests: the lock usable again.
void reset_direct_insertion_for_tests();

}  // namespace pelzan::dictation
