// The voice agent's commands: command preview.
#include "agent/command.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_agent(Registry& r) {
  r.bind<"pelzan_agent_preview_command">([](agent::PreviewCommandRequest req) { return agent::preview_command(req); });
}

}  // namespace pelzan::dispatch
