// The optional advice of the global language model on a dictated agent instruction: one
// request under a 4.5 s bound; no model, a failure, a late or an unreadable answer all mean no
// advice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/json/codec.hpp"

namespace pelzan::config {
struct AppServices;
struct LlmProviderInstance;
}  // namespace pelzan::config
namespace pelzan::core {
class Runtime;
}
namespace pelzan::llm {
class LlmProvider;
struct BuiltinProvider;
}  // namespace pelzan::llm

namespace pelzan::agent {

struct LlmIntentJson {
  std::optional<std::string> action;
  std::optional<std::string> mode;
  std::optional<std::string> target_repo_hint;
  std::optional<std::string> task_prompt;
  std::optional<std::string> summary;
  bool operator==(const LlmIntentJson&) const = default;
};

// The system prompt (875 bytes, 15 lines; the text is the data file intent_router_prompt.txt).
extern const std::string_view INTENT_ROUTER_PROMPT;

inline constexpr std::chrono::milliseconds kAdviceLimit{4500};

// The text from the first "{" to the last "}" read as one object whose known members are
// strings or null; anything else is no advice.
std::optional<LlmIntentJson> parse_llm_intent(std::string_view answer);

// "<utterance>…</utterance>\n<repos>…</repos>\n<blocked_sessions>…</blocked_sessions>", the
// first 15 repository labels.
std::string intent_user_message(std::string_view utterance, const std::vector<std::string>& repo_labels,
                                const std::vector<std::string>& blocked_labels);

struct AdviceEnv {
  // Builds the provider of the resolved global model; the OpenAI-compatible provider when empty.
  std::function<std::shared_ptr<const llm::LlmProvider>(const llm::BuiltinProvider&,
                                                        const config::LlmProviderInstance&)>
      make_provider;
  const core::Clock* clock = nullptr;  // the system clock when null
  core::Runtime* runtime = nullptr;    // the global runtime when null: the request runs on its blocking pool
};

std::optional<LlmIntentJson> ask_llm_intent(config::AppServices& services, std::string_view utterance,
                                            const std::vector<std::string>& repo_labels,
                                            const std::vector<std::string>& blocked_labels, const AdviceEnv& env = {});

}  // namespace pelzan::agent

namespace pelzan::json {
template <>
struct Record<agent::LlmIntentJson> {
  using R = agent::LlmIntentJson;
  static constexpr std::string_view name = "LlmIntentJson";
  static constexpr auto fields = std::make_tuple(
      field("action", &R::action).optional(), field("mode", &R::mode).optional(),
      field("targetRepoHint", &R::target_repo_hint).optional(), field("taskPrompt", &R::task_prompt).optional(),
      field("summary", &R::summary).optional());
};
}  // namespace pelzan::json
