// The voice agent's commands: preview, intent resolution, dispatch, the agent card, the MCP
// registration and the status.
#include "agent/command.hpp"
#include "agent/commands.hpp"
#include "app/small_commands.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_agent(Registry& r) {
  r.bind<"pelzan_agent_preview_command">([](agent::PreviewCommandRequest req) { return agent::preview_command(req); });
  r.bind<"pelzan_agent_resolve_intent">(
      [](const framework::App& app, AppServices& services, agent::ResolveIntentRequest req) {
        return agent::resolve_intent(app, services, std::move(req));
      });
  r.bind<"pelzan_agent_dispatch">([](const framework::App& app, agent::DispatchAgentRequest req) {
    return agent::dispatch_agent(app, std::move(req));
  });
  r.bind<"pelzan_agent_card_close">(&app::pelzan_agent_card_close);
  r.bind<"pelzan_agent_mcp_setup">([](agent::McpSetupRequest req) {
    return agent::mcp_setup(core::Runtime::global(), req);
  });
  r.bind<"pelzan_agent_status">([](const framework::App& app, AppServices& services) {
    return agent::agent_status(app, services);
  });
}

}  // namespace pelzan::dispatch
