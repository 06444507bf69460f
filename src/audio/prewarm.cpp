#include "audio/prewarm.hpp"

#include <chrono>

#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace pelzan::audio {

bool selects_cloud_language_model(bool enabled, std::string_view provider_id, std::string_view model) {
  return enabled && provider_id == "pelzan" && !model.empty();
}

void spawn_recording_start_task(bool llm_selects_cloud, PrewarmEnvironment env) {
  auto task = [flag = llm_selects_cloud, env]() {
    const auto token = env.session_token ? env.session_token() : std::nullopt;
    if (!token) return;
    const bool decision =
        env.cloud_decision_enabled ? env.cloud_decision_enabled() : settings::load_settings().cloud_dictation_decision_enabled;
    if (!flag && !decision) return;
    auto client = env.client ? env.client() : config::http_client();
    if (!client) return;
    config::HttpRequest request;
    request.method = "POST";
    request.url = (env.api_base ? env.api_base() : settings::cloud_api_base()) + "/v1/dictation/prewarm";
    request.headers.push_back({"Authorization", "Bearer " + *token});
    request.timeout = std::chrono::milliseconds(2500);
    (void)client->send(request);
  };
  if (env.spawn) {
    env.spawn(std::move(task));
  } else {
    core::Runtime::global().spawn_blocking(std::move(task));
  }
}

}  // namespace pelzan::audio
