// The process-wide values of the dictation session that the dispatch layer's own commands read
// and write, kept below both so that the modules taking part in them need not reach up: the onboarding practice flag (read by the floating
// panel), the two counters that order streamed polish output (moved by the recording start
// and the polish-stream cancel, read by the polishing flows) and the reader of the history
// audio tap's last ticket.
//
// Each value is one sequentially consistent atomic word; nothing here takes a lock on the
// paths that commands and polishing tasks run. Nothing is persisted.
#pragma once

#include <cstdint>
#include <functional>

namespace pelzan::state::session {

// True while the front end's onboarding practice page is open: show_float_panel then sends
// its state to the main window as `onboarding-voice-state` instead.
bool onboarding_practice_active();
void set_onboarding_practice_active(bool active);

// The session number of the dictation most recently started with one (0: none yet).
std::uint64_t polish_sequence();
// Sessions 1 … mark count as cancelled for streamed polish.
std::uint64_t polish_cancel_mark();

// pelzan_polish_stream_cancel: raises the mark to `upto` when that is above it (compare and
// swap until it holds); never lowers it.
void raise_polish_cancel_mark(std::uint64_t upto);

// start_vad_recording, once the microphone-busy check has passed, with the front end's
// session number: swaps it into the sequence and, when it is below the previous one (the
// front end started numbering again), sets the mark back to 0. Session 0 changes nothing.
void begin_polish_session(std::uint64_t session);

// Whether the polish of `session` is cancelled: session not 0 and mark >= session.
bool polish_session_cancelled(std::uint64_t session);

// Whether a streamed polish piece of `session` may go to the floating panel: session not 0,
// equal to the sequence, and above the mark.
bool polish_delta_deliverable(std::uint64_t session);

// The history audio tap's last ticket (0: the latest recording left no audio). The capture
// side installs the reader; until then the answer is 0.
using TicketReader = std::function<std::uint64_t()>;
void set_history_ticket_reader(TicketReader reader);
std::uint64_t last_history_ticket();

// For tests: every value back to its start.
void reset_session_values_for_tests();

}  // namespace pelzan::state::session
