// The recorder's commands: summaries and their consent, export, folder sync.
#include "dispatch/registry.hpp"
#include "recorder/commands.hpp"
#include "recorder/export.hpp"
#include "recorder/sync.hpp"

namespace pelzan::dispatch {

void wire_recorder(Registry& r) {
  using namespace pelzan::recorder;

  r.bind<"recorder_summarize">(&recorder_summarize);
  r.bind<"recorder_set_auto_summary">(&recorder_set_auto_summary);
  r.bind<"recorder_export">(&recorder_export);
  r.bind<"recorder_sync">(&recorder_sync);
  r.bind<"recorder_sync_status">(&recorder_sync_status);
  r.bind<"recorder_sync_disconnect">(&recorder_sync_disconnect);
}

}  // namespace pelzan::dispatch
