#include "app/esc_cancel.hpp"

#include <spdlog/spdlog.h>

namespace pelzan::app {

void apply_dictation_cancel(DraftCancelFields& f) {
    if (f.session < 1 || f.session > kMaxSessionNumber) return;
    unsigned v = f.state;
    if (v >= 2 && (v & 6u) != 4u) {
        f.state = 0;
        f.outcome = 2;
    }
    f.cancel_requested = true;
}

void request_dictation_cancel(core::Poisonable<DraftCancelFields>& draft) {
    auto guard = draft.lock();
    if (!guard) return;
    apply_dictation_cancel(guard->get());
}

void on_escape_shortcut(bool pressed, core::Poisonable<DraftCancelFields>& draft,
                        const std::function<std::expected<void, std::string>()>& emit_to_all) {
    if (!pressed) return;
    request_dictation_cancel(draft);
    spdlog::info("[ESC] ESC key pressed, emitting esc-cancel-triggered event");
    if (auto r = emit_to_all(); !r) spdlog::error("[ESC] Failed to emit esc-cancel-triggered event: {}", r.error());
}

}  // namespace pelzan::app
