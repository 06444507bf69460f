// Escape pressed anywhere while a dictation runs: mark the dictation cancelled and tell the
// front end ("esc-cancel-triggered").
#pragma once

#include "core/lock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace pelzan::app {

// The fields of the dictation's draft-session record that a cancel touches.
struct DraftCancelFields {
    std::uint64_t session = 0;  // 0: no dictation; valid up to 2^53 - 1
    std::uint8_t state = 0;
    std::uint8_t outcome = 0;
    bool cancel_requested = false;
};

inline constexpr std::uint64_t kMaxSessionNumber = (std::uint64_t{1} << 53) - 1;

// Marks the dictation cancelled: for a valid session, states 2, 3, 6 and 7 go to 0 with
// outcome 2, and cancel_requested is set in every state. Applying it twice equals once.
void apply_dictation_cancel(DraftCancelFields& fields);

// The same under the record's lock; a poisoned lock changes nothing.
void request_dictation_cancel(core::Poisonable<DraftCancelFields>& draft);

// The global shortcut's handler: on a press cancels and emits through `emit_to_all`.
void on_escape_shortcut(bool pressed, core::Poisonable<DraftCancelFields>& draft,
                        const std::function<std::expected<void, std::string>()>& emit_to_all);

}  // namespace pelzan::app
