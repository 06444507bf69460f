// The agent's front-end commands. Each takes its request record by value; the dispatcher reads
// it from the argument `req`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/advice.hpp"
#include "agent/records.hpp"
#include "agent/requests.hpp"
#include "core/clock.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::agent {

// What the commands reach beyond their arguments; tests hand in their own.
struct CommandEnv {
  AdviceEnv advice;
  const core::Clock* clock = nullptr;                  // the probes' clock; the system clock when null
  std::optional<std::filesystem::path> memory_file;    // pelzan-memory.json of the app data folder when absent
};

// pelzan_agent_resolve_intent: "语音内容为空" for a blank utterance; otherwise the lexicon, the
// sessions and repositories (on the runtime's blocking pool), the model's advice (4.5 s at
// most) and the rules.
std::expected<ResolvedIntent, std::string> resolve_intent(const framework::App& app, config::AppServices& services,
                                                          ResolveIntentRequest req, const CommandEnv& env = {});

}  // namespace pelzan::agent
