// The delivery commands: `simulate_input` (paste a text) and `pelzan_deliver` (the normal end
// of a dictation without the review card: note the dictation in the usage-event state, arm
// the keyboard-fallback watch, paste, and after a successful paste write the "dictation"
// usage event). The usage-event state belongs to the dictation session; the wiring hands its
// operations over as `UsageEvents`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::framework {
class App;
}

namespace pelzan::delivery {

// The operations of the usage-event state that delivery and the pick window call.
struct UsageEvents {
  std::function<std::string(std::string_view scene_id, bool foreign_foreground, std::uint32_t pid)> begin_dictation_record;
  std::function<void(std::uint64_t ms)> arm_fallback_watch;
  std::function<void()> touch_dictation_record;
  std::function<void(std::string_view kind, const nlohmann::json& fields)> record_dictation_event;
  std::function<void()> mark_pick_shown;
  std::function<std::optional<std::uint64_t>()> take_pick_shown_ms;
  std::function<bool()> is_pick_shown;
};
// Installs the operations (process-wide); missing ones do nothing.
void set_usage_events(UsageEvents events);
const UsageEvents& usage_events();

// What pelzan_deliver uses of the dictation's ReviewPayload.
struct DeliverRequest {
  std::string text;
  std::string scene_id;
  double speech_secs = 0;
};

// `pick_app_handle`: a copy of the application handle, stored by the first delivery or pick
// opening and never replaced.
void remember_pick_app(const framework::App& app);
std::optional<framework::App> pick_app_handle();

// The foreground window's process when there is one: {pid, belongs to another process}.
struct ForegroundOwner {
  std::uint32_t pid = 0;
  bool foreign = false;
};
ForegroundOwner foreground_owner(const framework::App& app);

// `simulate_input_text` / `simulate_input`: the paste, answered when the chord was sent.
std::expected<void, std::string> simulate_input(const framework::App& app, const std::string& text);
// `pelzan_deliver`.
std::expected<void, std::string> pelzan_deliver(const framework::App& app, const DeliverRequest& request);

}  // namespace pelzan::delivery
