// The configuration module's commands: log level and front-end log lines, config.json,
// the running model downloads and the install-signature check.
#include "config/config_file.hpp"
#include "config/download_cancel.hpp"
#include "config/log_settings.hpp"
#include "config/signature.hpp"
#include "dispatch/path_grants.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_config(Registry& r) {
  r.bind<"check_signature_changed">(
      [] { return RawJson{config::signature_check_json(config::check_signature_changed())}; });

  r.bind<"get_downloading_model_ids">([](AppServices& services) {
    if (!services.download_tasks) return std::vector<std::string>{};
    return config::get_downloading_model_ids(*services.download_tasks);
  });

  r.bind<"get_log_level">(&config::get_log_level);
  r.bind<"set_log_level">(&config::set_log_level);
  r.bind<"log_from_frontend">(&config::log_from_frontend);

  r.bind<"load_config">([]() -> std::expected<RawJson, std::string> {
    auto loaded = config::load_config();
    if (!loaded) return std::unexpected(loaded.error());
    return RawJson{config::load_config_answer(*loaded)};
  });

  // The body reads the record itself: it needs to know which keys the page left out. A model
  // folder the page adds is read by the model scanner, so it must be one the user chose in a
  // dialog of this session or lie under the program's own folders, as for every page path.
  r.bind<"save_config">([grants = r.grants()](const framework::App&, AppServices& services, const nlohmann::json& config) {
    return config::save_config_command(services, config, [&grants](const std::string& folder) {
      return grants->check(folder, table::PathAllow::ChosenOrOwn);
    });
  });
}

}  // namespace pelzan::dispatch
