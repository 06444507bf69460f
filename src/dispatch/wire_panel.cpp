// The floating panel and its position, the shell's small commands, autostart and the
// application reset.
#include "app/autostart.hpp"
#include "app/float_panel.hpp"
#include "app/small_commands.hpp"
#include "dispatch/registry.hpp"
#include "dispatch/session.hpp"

namespace pelzan::dispatch {

void wire_panel(Registry& r) {
  // The panel mirrors itself to the main window while the dispatch layer's onboarding
  // practice flag is set.
  app::update_float_panel_hooks([](app::FloatPanelHooks& h) {
    if (!h.onboarding_practice_active) h.onboarding_practice_active = &session::onboarding_practice_active;
  });

  r.bind<"show_float_panel">(
      [](const framework::App& a, app::FloatPanelState state) { return app::show_float_panel(a, state); });
  r.bind<"hide_float_panel">(
      [](const framework::App& a, std::optional<std::string> reason) { return app::hide_float_panel(a, std::move(reason)); });
  r.bind<"save_float_panel_position">(&app::save_float_panel_position);
  r.bind<"reset_float_panel_position">(&app::reset_float_panel_position);

  r.bind<"open_log_dir">(&app::open_log_dir);
  r.bind<"open_models_dir">(&app::open_models_dir);
  r.bind<"get_log_dir_path">(&app::get_log_dir_path);
  r.bind<"get_models_dir_path">(&app::get_models_dir_path);
  r.bind<"get_model_storage_path">(&app::get_models_dir_path);
  r.bind<"config_exists">(&app::config_exists);
  r.bind<"check_accessibility_permission">(&app::check_accessibility_permission);
  r.bind<"pelzan_notify_update">(&app::pelzan_notify_update);
  r.bind<"pelzan_agent_card_open">(&app::pelzan_agent_card_open);
  r.bind<"pelzan_learn">(
      [](const framework::App&, const std::string& wrong, const std::string& right) { return app::pelzan_learn(wrong, right); });
  r.bind<"pelzan_confirm_term">([](const framework::App&, const std::string& wrong, const std::string& right) {
    return app::pelzan_confirm_term(wrong, right);
  });
  r.bind<"pelzan_learn_term">([](const framework::App&, const std::string& wrong, const std::string& right) {
    return app::pelzan_learn_term(wrong, right);
  });
  r.bind<"set_onboarding_shortcut_test">(&app::set_onboarding_shortcut_test);

  r.bind<"enable_autostart">(&app::enable_autostart);
  r.bind<"disable_autostart">(&app::disable_autostart);
  r.bind<"is_autostart_enabled">(&app::is_autostart_enabled);

  r.bind<"pelzan_reset_app">(&app::pelzan_reset_app);
}

}  // namespace pelzan::dispatch
