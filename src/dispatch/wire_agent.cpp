// The voice agent's commands: command preview, intent resolution.
#include "agent/command.hpp"
#include "agent/commands.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_agent(Registry& r) {
  r.bind<"pelzan_agent_preview_command">([](agent::PreviewCommandRequest req) { return agent::preview_command(req); });
  r.bind<"pelzan_agent_resolve_intent">(
      [](const framework::App& app, AppServices& services, agent::ResolveIntentRequest req) {
        return agent::resolve_intent(app, services, std::move(req));
      });
}

}  // namespace pelzan::dispatch
