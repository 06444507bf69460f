// Every module's built bodies, bound to their rows. A module whose commands become built adds
// its wire_<module>(Registry&) here (declared in registry.hpp) and marks its rows wired in
// commands.json.
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_all(Registry& r) {
  wire_config(r);
  wire_review(r);
  wire_settings(r);
  wire_shell(r);
  wire_panel(r);
  wire_history(r);
  wire_dispatch_layer(r);
  wire_models(r);
  wire_delivery(r);
  wire_dictation(r);
  wire_audio(r);
  wire_cloud(r);
  wire_recorder(r);
  wire_connectors(r);
  wire_twin(r);
  wire_polish(r);
  wire_memory(r);
  wire_dictionary(r);
  wire_agent(r);
  wire_editing(r);
  wire_updater(r);
}

}  // namespace pelzan::dispatch
