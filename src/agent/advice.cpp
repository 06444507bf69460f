#include "agent/advice.hpp"

#include "config/services.hpp"
#include "core/cancel.hpp"
#include "core/runtime.hpp"
#include "llm/catalog.hpp"
#include "llm/provider.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {
std::string joined(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}
}  // namespace

std::optional<LlmIntentJson> parse_llm_intent(std::string_view answer) {
  const std::string_view t = text::trim(answer);
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  auto node = json::parse_text(t.substr(open, close - open + 1));
  if (!node || !node->is_object()) return std::nullopt;
  auto advice = json::read<LlmIntentJson>(*node);
  if (!advice) return std::nullopt;
  return *advice;
}

std::string intent_user_message(std::string_view utterance, const std::vector<std::string>& repo_labels,
                                const std::vector<std::string>& blocked_labels) {
  std::string out = "<utterance>";
  out += utterance;
  out += "</utterance>\n<repos>";
  out += joined(repo_labels, 15);
  out += "</repos>\n<blocked_sessions>";
  out += joined(blocked_labels, blocked_labels.size());
  out += "</blocked_sessions>";
  return out;
}

std::optional<LlmIntentJson> ask_llm_intent(config::AppServices& services, std::string_view utterance,
                                            const std::vector<std::string>& repo_labels,
                                            const std::vector<std::string>& blocked_labels, const AdviceEnv& env) {
  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return std::nullopt;
  llm::LlmClient client = std::move(resolved->client);
  client.system_prompt = std::string(INTENT_ROUTER_PROMPT);
  client.structured_output = nullptr;
  client.temperature = 0.1f;
  client.max_tokens = 320;
  client.config.timeout_secs = 5;
  config::LlmProviderInstance instance = std::move(resolved->instance);
  if (resolved->entry.id == "pelzan") {
    instance.base_url.clear();
    instance.api_key.reset();
    client.config.base_url.clear();
    client.config.api_key.reset();
  }
  client.provider = env.make_provider ? env.make_provider(resolved->entry, instance)
                                      : llm::openai_compatible_provider_new(resolved->entry, instance);
  if (!client.provider) return std::nullopt;
  const std::string message = intent_user_message(utterance, repo_labels, blocked_labels);

  const core::Clock& clock = env.clock ? *env.clock : *core::system_clock();
  core::Runtime& runtime = env.runtime ? *env.runtime : core::Runtime::global();
  auto result = llm::llm_complete_within(runtime, clock, std::move(client), message, kAdviceLimit);
  if (!result) return std::nullopt;  // a late answer is dropped
  if (!*result || !(*result)->success) return std::nullopt;
  return parse_llm_intent((*result)->text);
}

}  // namespace pelzan::agent
