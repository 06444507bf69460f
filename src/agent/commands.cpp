#include "agent/commands.hpp"

#include <exception>

#include "agent/lexicon.hpp"
#include "agent/router.hpp"
#include "agent/sessions.hpp"
#include "config/services.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {
const core::Clock& clock_of(const CommandEnv& env) { return env.clock ? *env.clock : *core::system_clock(); }
}  // namespace

std::expected<ResolvedIntent, std::string> resolve_intent(const framework::App& app, config::AppServices& services,
                                                          ResolveIntentRequest req, const CommandEnv& env) {
  if (text::is_blank(req.utterance)) return std::unexpected(std::string("语音内容为空"));
  const AgentLexicon lexicon = build_agent_lexicon(services, env.memory_file);

  IntentContext context;
  try {
    const core::Clock* clock = &clock_of(env);
    context = app.runtime().submit_blocking([clock] { return gather_intent_context(*clock); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  const std::string substituted = apply_agent_lexicon(req.utterance, lexicon.entries).text;
  std::vector<std::string> repo_labels;
  for (const auto& r : context.repos) repo_labels.push_back(r.display_name);
  AdviceEnv advice_env = env.advice;
  if (!advice_env.runtime) advice_env.runtime = &app.runtime();
  auto advice = ask_llm_intent(services, substituted, repo_labels, blocked_session_labels(context.sessions), advice_env);

  return resolve_intent_rules(req, lexicon.entries, context.repos, context.sessions, std::nullopt, advice);
}

}  // namespace pelzan::agent
