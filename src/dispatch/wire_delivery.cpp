// Delivery's commands: the paste and the dictation delivery; the usage-event operations of
// the dictation session handed to delivery.
#include "delivery/commands.hpp"
#include "delivery/paste.hpp"
#include "delivery/pick.hpp"
#include "delivery/pick_records.hpp"
#include "dictation/drafts.hpp"
#include "dictation/event_log.hpp"
#include "dictation/review_card.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_delivery(Registry& r) {
  delivery::UsageEvents events;
  events.begin_dictation_record = [](std::string_view scene, bool foreign, std::uint32_t pid) {
    return dictation::begin_dictation_record(scene, foreign, pid);
  };
  events.arm_fallback_watch = [](std::uint64_t ms) { dictation::arm_fallback_watch(ms); };
  events.touch_dictation_record = [] { dictation::touch_dictation_record(); };
  events.record_dictation_event = [](std::string_view kind, const nlohmann::json& fields) {
    dictation::record_dictation_event(kind, fields);
  };
  events.mark_pick_shown = [] { dictation::mark_pick_shown(); };
  events.take_pick_shown_ms = [] { return dictation::take_pick_shown_ms(); };
  events.is_pick_shown = [] { return dictation::is_pick_shown(); };
  delivery::set_usage_events(std::move(events));

  r.bind<"simulate_input">(
      [](const framework::App& app, const std::string& text) { return delivery::simulate_input(app, text); });
  r.bind<"pelzan_deliver">([](const framework::App& app, const dictation::ReviewPayload& payload) {
    // A paste that no application took (or that this desktop lets no key reach) leaves the text
    // on the clipboard: the floating panel says
    // so for its time and then hides itself, whether or not the main window is in view (the
    // main window's page leaves the panel to this notice).
    const std::uint64_t panel = dictation::panel_generation();
    auto delivered =
        delivery::pelzan_deliver(app, delivery::DeliverRequest{payload.text, payload.scene_id, payload.speech_secs});
    if (!delivered && delivery::paste_left_on_clipboard(delivered.error()))
      dictation::announce_clipboard_copy(app, static_cast<std::uint8_t>(dictation::DeliveryOutcome::NotInserted), panel,
                                         false);
    return delivered;
  });

  r.bind<"pelzan_pick_open_after_insert">([](const framework::App& app, const delivery::PostInsertPickRequest& request) {
    return delivery::pelzan_pick_open_after_insert(app, request);
  });
  r.bind<"pelzan_get_pick">([] { return RawJson{delivery::pelzan_get_pick_json()}; });
  r.bind<"pelzan_pick_close">([](const framework::App& app) { delivery::pelzan_pick_close(app); });
  r.bind<"pelzan_pick_resize">(
      [](const framework::App& app, double width, double height) { delivery::pelzan_pick_resize(app, width, height); });
  r.bind<"pelzan_pick_set_focusable">(
      [](const framework::App& app, bool focusable) { return delivery::pelzan_pick_set_focusable(app, focusable); });
  r.bind<"pelzan_pick_apply">([](const framework::App& app, const std::string& original, const std::string& value,
                                 std::optional<std::string> kind, std::optional<std::int32_t> rank,
                                 std::optional<std::uint32_t> shown, std::optional<std::uint64_t> latency_ms,
                                 std::optional<bool> keep_open) {
    return delivery::pelzan_pick_apply(
        app, delivery::PickApplyRequest{original, value, std::move(kind), rank, shown, latency_ms, keep_open});
  });
}

}  // namespace pelzan::dispatch
