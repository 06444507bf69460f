// The connectors' commands whose bodies are built.
#include "connectors/native.hpp"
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
  r.bind<"pelzan_location_once">([](const framework::App&) { return as_raw(connectors::location_once_command()); });
}

}  // namespace pelzan::dispatch
