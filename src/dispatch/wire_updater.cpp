// The updater's commands: the update state and its reminder count, the update check.
#include "dispatch/registry.hpp"
#include "updater/check.hpp"
#include "updater/state.hpp"

namespace pelzan::dispatch {

void wire_updater(Registry& r) {
  r.bind<"get_update_state">([] { return updater::get_update_state(); });
  r.bind<"reset_remind_count">([] { return updater::reset_remind_count(); });
  r.bind<"increment_remind_count">([] { return updater::increment_remind_count(); });
  r.bind<"check_for_updates_v2">([](const std::optional<std::string>& language) -> std::expected<RawJson, std::string> {
    auto info = updater::check_for_updates(language.value_or(""));
    if (!info) return std::unexpected(info.error());
    if (!*info) return RawJson{"null"};
    return RawJson{json::to_text(**info)};
  });
}

}  // namespace pelzan::dispatch
