// The recorder's commands: recordings and the web-microphone claim, summaries and their
// consent, export, folder sync.
#include "dispatch/registry.hpp"
#include "recorder/commands.hpp"
#include "recorder/export.hpp"
#include "recorder/sync.hpp"

namespace pelzan::dispatch {

void wire_recorder(Registry& r) {
  using namespace pelzan::recorder;

  r.bind<"recorder_start">(&recorder_start);
  r.bind<"recorder_stop">(&recorder_stop);
  r.bind<"recorder_snapshot">(&recorder_snapshot);
  r.bind<"recorder_retry_transcript">(&recorder_retry_transcript);
  r.bind<"recorder_copy">(&recorder_copy);
  r.bind<"recorder_delete">(&recorder_delete);
  r.bind<"claim_web_mic">(&claim_web_mic);
  r.bind<"release_web_mic">(&release_web_mic);
  // The consent commands wait for the consent lock and a dialog without holding a worker.
  r.bind<"recorder_summarize">([](const framework::Window& window, const std::string& id, const std::string& lang) {
    return Deferred<void>{[window, id, lang](std::function<void(std::expected<void, std::string>)> done) {
      recorder_summarize_later(window, id, lang, std::move(done));
    }};
  });
  r.bind<"recorder_set_auto_summary">([](const framework::Window& window, bool enabled, const std::string& lang) {
    return Deferred<void>{[window, enabled, lang](std::function<void(std::expected<void, std::string>)> done) {
      recorder_set_auto_summary_later(window, enabled, lang, std::move(done));
    }};
  });
  r.bind<"recorder_export">(&recorder_export);
  r.bind<"recorder_sync">(&recorder_sync);
  r.bind<"recorder_sync_status">(&recorder_sync_status);
  r.bind<"recorder_sync_disconnect">(&recorder_sync_disconnect);
}

}  // namespace pelzan::dispatch
