// The updater's commands: the update state and its reminder count, the update check, the download
// and installer launch, and the exit for an update.
#include "dispatch/registry.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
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
  r.bind<"download_and_install_update_v2">([](const framework::App& app, const std::string& url, const std::string& signature) {
    return updater::download_and_install_update(url, signature, updater::install_hooks(app));
  });
  r.bind<"cancel_download_v2">([] { updater::cancel_update_download(); });
  r.bind<"exit_app">([](const framework::App& app) { updater::exit_app(app); });
}

}  // namespace pelzan::dispatch
