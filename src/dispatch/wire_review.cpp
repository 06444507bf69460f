// The review side of the dictation session: the usage event log and its metrics, the review
// card, its commit, copy and cancel, the card target, and the direct-insertion commands over
// the draft sessions.
#include "dictation/review.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_review(Registry& r) {
  using namespace pelzan::dictation;

  r.bind<"pelzan_event">([](const std::string& kind, std::optional<nlohmann::json> fields) {
    return dictation::pelzan_event(kind, fields);
  });
  r.bind<"pelzan_log">(
      [](const framework::App& app, const nlohmann::json& event) { return dictation::pelzan_log(app, event); });
  r.bind<"pelzan_metrics">([]() -> std::expected<RawJson, std::string> {
    auto text = dictation::pelzan_metrics();
    if (!text) return std::unexpected(text.error());
    return RawJson{std::move(*text)};
  });

  r.bind<"pelzan_show_review">([](const framework::App& app, ReviewPayload payload) {
    return dictation::pelzan_show_review(app, std::move(payload));
  });
  r.bind<"pelzan_get_review">([]() { return dictation::pelzan_get_review(); });
  r.bind<"pelzan_card_focus">([](const framework::App& app, std::optional<std::uint64_t> recovery_session) {
    dictation::pelzan_card_focus(app, recovery_session);
  });
  r.bind<"pelzan_commit">([](const framework::App& app, const std::string& text, std::optional<bool> send,
                             std::optional<std::uint64_t> direct_session, std::optional<nlohmann::json> name_correction) {
    return dictation::pelzan_commit(app, text, send, direct_session, name_correction);
  });
  r.bind<"pelzan_copy_draft">([](const framework::App& app, const std::string& text,
                                 std::optional<std::uint64_t> clipboard_session,
                                 std::optional<std::string> delivery_warning,
                                 std::optional<std::uint64_t> recovery_session, std::optional<bool> explained) {
    return dictation::pelzan_copy_draft(app, text, clipboard_session, delivery_warning, recovery_session, explained);
  });
  r.bind<"pelzan_cancel">([](const framework::App& app, std::optional<std::uint64_t> direct_session) {
    dictation::pelzan_cancel(app, direct_session);
  });
  r.bind<"pelzan_card_target">([](CardTarget target) { dictation::pelzan_card_target(std::move(target)); });
  r.bind<"pelzan_card_dictation_target">([]() { return dictation::pelzan_card_dictation_target(); });

  r.bind<"pelzan_direct_capture">(
      [](std::uint64_t session, std::optional<bool> native_paste, std::optional<bool> keyboard_hold) {
        return dictation::pelzan_direct_capture(session, native_paste, keyboard_hold);
      });
  r.bind<"pelzan_direct_insert">([](const framework::App&, std::uint64_t session, const std::string& text,
                                    std::optional<std::string>, std::optional<std::string>) {
    return dictation::pelzan_direct_insert(session, text);
  });
  r.bind<"pelzan_direct_cancel">([](std::uint64_t session) { dictation::pelzan_direct_cancel(session); });
}

}  // namespace pelzan::dispatch
