#include "dictation/copy_draft.hpp"

#include <spdlog/spdlog.h>

#include <cstring>

#include "dictation/log.hpp"
#include "state/app_state.hpp"
#include "core/runtime.hpp"
#include "dictation/direct_insertion.hpp"
#include "dictation/review.hpp"
#include "framework/app.hpp"

namespace pelzan::dictation {

namespace {

using Error = std::unexpected<std::string>;

Error fail(std::string_view text) { return Error(std::string(text)); }

std::shared_ptr<core::Poisonable<bool>> clipboard_lock_of(const framework::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) return nullptr;
  return state->clipboard_lock;
}

// Holds the three locks in their order; `error` is set when one is unusable.
struct DraftLocks {
  std::optional<core::PoisonGuard<bool>> direct;
  std::optional<core::PoisonGuard<bool>> clipboard;
  std::optional<core::PoisonGuard<DraftSession>> draft;
  std::shared_ptr<core::Poisonable<bool>> clipboard_owner;
  std::string error;

  explicit DraftLocks(const framework::App& app) {
    auto d = direct_insert_lock().lock();
    if (!d) {
      error = kDraftUnavailable;
      return;
    }
    direct.emplace(std::move(*d));
    clipboard_owner = clipboard_lock_of(app);
    if (!clipboard_owner) {
      error = kClipboardUnavailable;
      return;
    }
    auto c = clipboard_owner->lock();
    if (!c) {
      error = kClipboardUnavailable;
      return;
    }
    clipboard.emplace(std::move(*c));
    auto s = draft_session_lock().lock();
    if (!s) {
      error = kDraftUnavailable;
      return;
    }
    draft.emplace(std::move(*s));
  }
  // Released in the reverse order of taking.
  ~DraftLocks() {
    draft.reset();
    clipboard.reset();
    direct.reset();
  }
  DraftSession& session() { return **draft; }
};

bool current_and_live(const DraftSession& s, std::uint64_t id) { return id != 0 && id == s.id && !s.superseded; }

}  // namespace

std::expected<void, std::string> copy_draft_to_clipboard(std::string_view text) {
  if (!usable_draft_text(text)) return fail(kInvalidDraft);
  auto ports = review_ports();
  if (!ports.set_clipboard_dropping_restore) return fail(kClipboardUnavailable);
  return ports.set_clipboard_dropping_restore(text);
}

std::expected<DeliveryOutcome, std::string> session_clipboard_fallback(const framework::App& app,
                                                                       std::uint64_t id, std::string_view text,
                                                                       DeliveryOutcome hint, std::uint64_t panel_gen) {
  DraftLocks locks(app);
  if (!locks.error.empty()) return fail(locks.error);
  DraftSession& s = locks.session();
  if (!current_and_live(s, id)) return fail(kDraftSuperseded);
  if (panel_generation() != panel_gen || card_open()) return fail(kDraftSuperseded);
  if (!usable_draft_text(text)) return fail(kInvalidDraft);
  if (!current_and_live(s, id)) return fail(kDraftSuperseded);
  DeliveryOutcome outcome = DeliveryOutcome::NotInserted;
  const auto not_inserted = static_cast<std::uint8_t>(DeliveryOutcome::NotInserted);
  const auto uncertain = static_cast<std::uint8_t>(DeliveryOutcome::Uncertain);
  if (s.phase == kPhaseCaptured && hint == DeliveryOutcome::Uncertain && s.phase_data[0] == 0) {
    draft_session_begin(s, id);
    outcome = DeliveryOutcome::NotInserted;
  } else if ((s.phase == kPhaseIdle || s.phase == kPhaseSettled) && s.fallback_outcome == not_inserted) {
    outcome = DeliveryOutcome::NotInserted;
  } else if (s.phase == kPhaseDispatched && s.fallback_outcome == uncertain && draft_digest(text) == s.phase_data) {
    outcome = DeliveryOutcome::Uncertain;
  } else {
    return fail(kDraftNotEligible);
  }
  auto copied = copy_draft_to_clipboard(text);
  if (!copied) return std::unexpected(copied.error());
  s.phase = kPhaseCopied;
  return outcome;
}

std::expected<DeliveryOutcome, std::string> card_draft_clipboard_fallback(const framework::App& app,
                                                                          std::uint64_t id, std::string_view text,
                                                                          std::uint64_t card_gen,
                                                                          std::uint64_t panel_gen) {
  DraftLocks locks(app);
  if (!locks.error.empty()) return fail(locks.error);
  DraftSession& s = locks.session();
  if (!card_open() || card_generation() != card_gen || panel_generation() != panel_gen) return fail(kDraftSuperseded);
  if (!usable_draft_text(text)) return fail(kInvalidDraft);
  if (!current_and_live(s, id)) return fail(kDraftSuperseded);
  DeliveryOutcome outcome;
  if (s.phase == kPhaseIdle || s.phase == kPhaseSettled) {
    outcome = s.fallback_outcome == static_cast<std::uint8_t>(DeliveryOutcome::Uncertain) ? DeliveryOutcome::Uncertain
                                                                                            : DeliveryOutcome::NotInserted;
  } else if (s.phase == kPhaseDispatched && draft_digest(text) == s.phase_data) {
    outcome = DeliveryOutcome::Uncertain;
  } else {
    return fail(kDraftNotEligible);
  }
  auto copied = copy_draft_to_clipboard(text);
  if (!copied) return std::unexpected(copied.error());
  s.phase = kPhaseCopied;
  return outcome;
}

namespace {

std::expected<void, std::string> card_draft_copy(const framework::App& app, std::uint64_t id, std::string_view text,
                                                 std::uint64_t card_gen, std::uint64_t panel_gen) {
  DraftLocks locks(app);
  if (!locks.error.empty()) return fail(locks.error);
  DraftSession& s = locks.session();
  if (!current_and_live(s, id)) return fail(kDraftSuperseded);
  if (!card_open() || card_generation() != card_gen || panel_generation() != panel_gen) return fail(kDraftSuperseded);
  draft_session_begin(s, id);
  return copy_draft_to_clipboard(text);
}

std::expected<void, std::string> report_draft_outcome(const framework::App& app, std::uint64_t id,
                                                      DeliveryOutcome outcome, std::uint64_t panel_gen,
                                                      bool explained) {
  {
    auto g = draft_session_lock().lock();
    if (!g) return fail(kDraftUnavailable);
    if (!current_and_live(**g, id)) return fail(kDraftSuperseded);
  }
  // The notice is given after the draft-session lock is released: it touches the panel.
  announce_clipboard_copy(app, static_cast<std::uint8_t>(outcome), panel_gen, explained);
  return {};
}

std::expected<void, std::string> copy_draft_job(const framework::App& app, const std::string& text,
                                                std::optional<std::uint64_t> clipboard_session,
                                                const std::optional<std::string>& delivery_warning,
                                                std::optional<std::uint64_t> recovery_session, bool explained,
                                                std::uint64_t panel_gen) {
  if (clipboard_session) {
    const auto hint = delivery_warning && *delivery_warning == "uncertain" ? DeliveryOutcome::Uncertain
                                                                            : DeliveryOutcome::NotInserted;
    auto copied = session_clipboard_fallback(app, *clipboard_session, text, hint, panel_gen);
    if (!copied) return std::unexpected(copied.error());
    (void)report_draft_outcome(app, *clipboard_session, *copied, panel_gen, explained);
    return {};
  }
  if (recovery_session) {
    const std::uint64_t card_gen = card_generation();
    const bool belongs = with_review_slot([&](const std::optional<ReviewPayload>& slot) {
      return slot && slot->direct_session == recovery_session;
    });
    if (!belongs) return fail(kDraftSuperseded);
    return card_draft_copy(app, *recovery_session, text, card_gen, panel_gen);
  }
  auto owner = clipboard_lock_of(app);
  if (!owner) return fail(kClipboardUnavailable);
  auto held = owner->lock();
  if (!held) return fail(kClipboardUnavailable);
  return copy_draft_to_clipboard(text);
}

}  // namespace

std::expected<void, std::string> pelzan_copy_draft(const framework::App& app, const std::string& text,
                                                   std::optional<std::uint64_t> clipboard_session,
                                                   const std::optional<std::string>& delivery_warning,
                                                   std::optional<std::uint64_t> recovery_session,
                                                   std::optional<bool> explained) {
  if (trim_white(text).empty()) return fail(kInvalidDraft);
  const std::uint64_t panel_gen = panel_generation();
  try {
    return app.runtime().run_blocking([&] {
      return copy_draft_job(app, text, clipboard_session, delivery_warning, recovery_session, explained.value_or(false),
                            panel_gen);
    });
  } catch (...) {
    return fail(kClipboardUnavailable);
  }
}

void pelzan_cancel(const framework::App& app, std::optional<std::uint64_t> direct_session) {
  const ClosedCard closed = take_session_card(app, direct_session);
  if (closed.was_open) commands_log().info("[pelzan] card cancelled: nothing pasted, no return");
}

}  // namespace pelzan::dictation
