// The commands the dispatch layer answers itself: the platform's permission and
// system-settings answers, the session values, the version and the dock switch.
#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include "dispatch/registry.hpp"
#include "dispatch/session.hpp"

#ifndef PELZAN_APP_VERSION
#error "PELZAN_APP_VERSION must be defined by the build"
#endif

namespace pelzan::dispatch {

using framework::App;

void wire_dispatch_layer(Registry& r) {
  // Permissions and system settings: nothing of the system is consulted on this platform.
  r.bind<"request_accessibility_permission">([](const App&) { return true; });
  r.bind<"reset_input_monitoring_permission">([](const App&) {});
  r.bind<"show_accessibility_drag_guide">([](const App&, const std::string&) {});
  r.bind<"hide_accessibility_drag_guide">([](const App&) {});
  r.bind<"open_recorder_shortcut">([](const App&, AppState&) {});
  r.bind<"pelzan_fn_usage_type">([] { return std::uint64_t{0}; });
  r.bind<"pelzan_open_keyboard_settings">(
      []() -> std::expected<void, std::string> { return std::unexpected(std::string("unsupported")); });
  r.bind<"set_dock_visibility">([](const App&, bool) {});

  // Session values.
  r.bind<"set_onboarding_practice">([](bool active) { session::set_onboarding_practice_active(active); });
  r.bind<"pelzan_polish_stream_cancel">([](std::uint64_t upto) { session::raise_polish_cancel_mark(upto); });
  r.bind<"history_audio_ticket">([]() -> std::optional<std::uint64_t> {
    const std::uint64_t ticket = session::last_history_ticket();
    if (ticket == 0) return std::nullopt;
    return ticket;
  });
  r.bind<"pelzan_edit_selection_cancel">([](std::uint64_t) {});
  r.bind<"get_app_version">([] { return std::string(PELZAN_APP_VERSION); });

}

}  // namespace pelzan::dispatch
