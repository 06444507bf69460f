// The cloud account's commands: sign-in, status, sign-out, the browser sign-in address, the
// account links and the dictation checks.
#include "cloud/commands.hpp"
#include "cloud/memory_sync.hpp"
#include "cloud/sync/runner.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_cloud(Registry& r) {
  using namespace pelzan::cloud;

  r.bind<"pelzan_auth_start">([](const std::string& email) { return pelzan_auth_start(email); });
  r.bind<"pelzan_auth_verify">([](const framework::App& app, const std::string& email, const std::string& code) {
    return pelzan_auth_verify(app, email, code);
  });
  r.bind<"pelzan_auth_status">([] { return pelzan_auth_status(); });
  r.bind<"pelzan_me">([] { return pelzan_me(); });
  r.bind<"pelzan_logout">([](const framework::App& app) { return pelzan_logout(app); });
  r.bind<"pelzan_desktop_login_url">([] { return pelzan_desktop_login_url(); });
  r.bind<"pelzan_billing_url">([](const std::string& kind, const std::optional<std::string>& plan) {
    return pelzan_billing_url(kind, plan);
  });
  r.bind<"pelzan_invite_link">([](bool english) { return pelzan_invite_link(english); });
  r.bind<"pelzan_dictation_decision">([](AppServices&, const std::string& scene_id, const std::string& text,
                                         const std::optional<std::vector<records::DictationHint>>& hints) {
    pelzan_dictation_decision(scene_id, text, hints);
  });
  r.bind<"pelzan_dictation_options">([](AppServices&, const std::string& scene_id, const std::string& text,
                                        const std::vector<json::Node>& candidates,
                                        const std::optional<std::vector<json::Node>>& confirmed,
                                        const std::optional<bool>& propose) {
    pelzan_dictation_options(scene_id, text, candidates, confirmed, propose);
  });

  // The memory sync waits for its lock without a worker.
  r.bind<"pelzan_sync_now">([](const framework::App& app) {
    return Deferred<CloudSyncResult>{[app](CloudSyncReply reply) { sync_memory_with_cloud_later(app, std::move(reply)); }};
  });

  // The history sync: the three that run or change it wait for its lock without a worker.
  using SyncCommand = void (*)(sync::SyncContext&, sync::StatusReply);
  auto later = [](SyncCommand command) {
    return Deferred<sync::HistorySyncStatus>{
        [command](sync::StatusReply reply) { command(sync::history_sync_context(), std::move(reply)); }};
  };
  r.bind<"history_sync_enable">([later] { return later(&sync::history_sync_enable); });
  r.bind<"history_sync_disable">([later] { return later(&sync::history_sync_disable); });
  r.bind<"history_sync_now">([later] { return later(&sync::history_sync_now); });
  r.bind<"history_sync_status">([] { return sync::history_sync_status(sync::history_sync_context()); });
}

}  // namespace pelzan::dispatch
