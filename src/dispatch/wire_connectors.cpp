// The connectors' commands whose bodies are built.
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
  r.bind<"pelzan_location_once">([](const framework::App&) { return as_raw(connectors::location_once_command()); });
}

}  // namespace pelzan::dispatch
