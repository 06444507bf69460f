// The shell's commands whose bodies are built.
#include "app/float_panel.hpp"
#include "app/shell.hpp"
#include "dispatch/registry.hpp"
#include "records/shared.hpp"

namespace pelzan::dispatch {

void wire_shell(Registry& r) {
  r.bind<"pelzan_native_status">([] { return records::native_status_here(); });
  r.bind<"pelzan_open_signin">([](const framework::App& app) {
    app::ShellHooks hooks;
    hooks.emit_float_panel_hide = [](const framework::App& a, std::string_view reason) {
      return app::emit_float_panel_hide(a, reason);
    };
    return app::pelzan_open_signin(app, hooks);
  });
  r.bind<"update_tray_menu">([](const framework::App& app, const records::TrayLabels& labels) {
    return app::update_tray_menu(app, app::TrayLabels{labels.show, labels.skills, labels.settings, labels.recorder,
                                                      labels.hide, labels.quit});
  });
}

}  // namespace pelzan::dispatch
