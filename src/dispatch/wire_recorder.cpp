// The recorder's commands: summaries and their consent, export.
#include "dispatch/registry.hpp"
#include "recorder/commands.hpp"
#include "recorder/export.hpp"

namespace pelzan::dispatch {

void wire_recorder(Registry& r) {
  using namespace pelzan::recorder;

  r.bind<"recorder_summarize">(&recorder_summarize);
  r.bind<"recorder_set_auto_summary">(&recorder_set_auto_summary);
  r.bind<"recorder_export">(&recorder_export);
}

}  // namespace pelzan::dispatch
