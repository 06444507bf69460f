// Copying a draft to the clipboard instead of inserting it (pelzan_copy_draft, three ways:
// the fallback of a draft session without a card, the copy of the open card of a session, a
// plain copy), the clipboard fallback of a draft-session card's commit, and the card cancel
// (pelzan_cancel).
//
// Locks, where several are held: the direct-insertion lock, the clipboard lock of AppState,
// the draft-session lock (and the paste's pending-restore lock inside the clipboard write).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/drafts.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::dictation {

// Puts a draft on the clipboard, dropping a pending restore of an earlier paste so that the
// draft stays: "Invalid draft" for a blank text or one with a NUL; the clipboard's error text.
std::expected<void, std::string> copy_draft_to_clipboard(std::string_view text);

// The clipboard fallback of a draft-session card's commit (blocking): the outcome that
// described the earlier insertion, or an error text.
std::expected<DeliveryOutcome, std::string> card_draft_clipboard_fallback(const framework::App& app,
                                                                          std::uint64_t session, std::string_view text,
                                                                          std::uint64_t card_gen,
                                                                          std::uint64_t panel_gen);

// The fallback copy of a draft session that has no open card (blocking).
std::expected<DeliveryOutcome, std::string> session_clipboard_fallback(const framework::App& app,
                                                                       std::uint64_t session, std::string_view text,
                                                                       DeliveryOutcome hint, std::uint64_t panel_gen);

// pelzan_copy_draft {text, clipboardSession, deliveryWarning, recoverySession, explained}.
std::expected<void, std::string> pelzan_copy_draft(const framework::App& app, const std::string& text,
                                                   std::optional<std::uint64_t> clipboard_session,
                                                   const std::optional<std::string>& delivery_warning,
                                                   std::optional<std::uint64_t> recovery_session,
                                                   std::optional<bool> explained);

// pelzan_cancel {directSession}.
void pelzan_cancel(const framework::App& app, std::optional<std::uint64_t> direct_session);

}  // namespace pelzan::dictation
