// The connectors' commands whose bodies are built.
#include <nlohmann/json.hpp>

#include "connectors/commands.hpp"
#include "connectors/mcp_bridge.hpp"
#include "connectors/native.hpp"
#include "framework/plugins/opener.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

namespace {
std::expected<RawJson, std::string> as_raw(std::expected<std::string, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return RawJson{std::move(*answer)};
}
// The form's text values (other values are not form values and are left out).
connectors::TextMap text_members(const nlohmann::json& object) {
  connectors::TextMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}
}  // namespace

void wire_connectors(Registry& r) {
  r.bind<"pelzan_connector_native_connect">(
      [](bool calendar, bool reminders) { return as_raw(connectors::native_connect_command(calendar, reminders)); });
  r.bind<"pelzan_connector_mcp_connect">([](const framework::App& app, const std::string& id) {
    // The running application's opener shows the login page in the default browser.
    auto opener = app.plugin<framework::Opener>();
    auto open = [opener](const std::string& url) -> std::expected<void, std::string> {
      if (!opener) return std::unexpected(std::string("the opener is not available"));
      return opener->open_url(url);
    };
    return as_raw(connectors::mcp_connect_command(id, open));
  });
  r.bind<"pelzan_connector_mcp_cancel">([](const std::string& id) { return connectors::cancel_mcp_login(id); });
  r.bind<"pelzan_connectors_list">([] { return as_raw(connectors::connectors_list_command()); });
  r.bind<"pelzan_connector_connect">(
      [](const std::string& id, const nlohmann::json& config, const nlohmann::json& secrets) {
        return as_raw(connectors::connector_connect_command(id, text_members(config), text_members(secrets),
                                                            core::Runtime::global()));
      });
  r.bind<"pelzan_connector_disconnect">(
      [](const std::string& id) { return as_raw(connectors::connector_disconnect_command(id)); });
  r.bind<"pelzan_connector_refresh">(
      [](const std::string& id) { return as_raw(connectors::connector_refresh_command(id, core::Runtime::global())); });
  r.bind<"pelzan_connectors_preview">(
      [](const std::string& text) { return as_raw(connectors::connectors_preview_command(text)); });
  r.bind<"pelzan_location_once">([](const framework::App&) { return as_raw(connectors::location_once_command()); });
}

}  // namespace pelzan::dispatch
