// The cloud pre-warm at the start of a dictation: when the user is signed in and the cloud
// may take part in the dictation (its own language model is selected, or the cloud decides
// the routing), a background task tells the cloud service "/v1/dictation/prewarm" so that it
// is ready when the text arrives. The answer and any error are ignored.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/http_client.hpp"

namespace pelzan::audio {

// The configuration's global language-model selection names the cloud's own model: enabled,
// provider id exactly "pelzan" and a model named. (Computed by the caller under the
// configuration lock; a poisoned lock counts as false.)
bool selects_cloud_language_model(bool enabled, std::string_view provider_id, std::string_view model);

struct PrewarmEnvironment {
  // The signed-in session's token; nothing when signed out.
  std::function<std::optional<std::string>()> session_token;
  // Nothing: load_settings().cloud_dictation_decision_enabled.
  std::function<bool()> cloud_decision_enabled;
  // Nothing: the cloud API base of the preferences.
  std::function<std::string()> api_base;
  // Nothing: the shared cloud client.
  std::function<std::expected<config::HttpClient, std::string>()> client;
  // Runs the task; nothing: the runtime's blocking pool.
  std::function<void(std::function<void()>)> spawn;
};

// Starts the task and returns at once.
void spawn_recording_start_task(bool llm_selects_cloud, PrewarmEnvironment env);

}  // namespace pelzan::audio
