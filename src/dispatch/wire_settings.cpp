// The preferences' commands.
#include "dispatch/registry.hpp"
#include "dispatch/settings_app.hpp"
#include "settings/settings.hpp"

namespace pelzan::dispatch {

void wire_settings(Registry& r) {
  r.bind<"pelzan_get_settings">([]() -> std::expected<RawJson, std::string> {
    auto s = settings::pelzan_get_settings();
    if (!s) return std::unexpected(s.error());
    return RawJson{settings::settings_to_json(*s, settings::JsonForm::Compact)};
  });

  // The store's application handle is the shell's (with the real key hook) once start-up
  // installed it; before that, the framework adapter over the calling application.
  r.bind<"pelzan_set_settings">(
      [](const framework::App& app, settings::PelzanSettings submitted) -> std::expected<RawJson, std::string> {
        std::shared_ptr<settings::SettingsApp> handle = settings::stored_app_handle();
        if (!handle) handle = std::make_shared<FrameworkSettingsApp>(app);
        auto stored = settings::pelzan_set_settings(*handle, std::move(submitted));
        if (!stored) return std::unexpected(stored.error());
        return RawJson{settings::settings_to_json(*stored, settings::JsonForm::Compact)};
      });
}

}  // namespace pelzan::dispatch
