// The rule-based intent router: every field of a ResolvedIntent from the dictated text, the
// user's choices, the live sessions, the repository candidates and the optional advice of the
// language model. Deterministic and offline.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/advice.hpp"
#include "agent/choices.hpp"
#include "agent/records.hpp"
#include "agent/requests.hpp"

namespace pelzan::agent {

extern const std::array<std::string_view, 16> REPLY_PHRASES;
extern const std::array<std::string_view, 18> PLAN_PHRASES;
extern const std::array<std::string_view, 13> REPLY_PREFIXES;
extern const std::array<std::string_view, 11> REPO_STOP_WORDS;

struct RepoRoleGroup {
  std::string_view label;
  std::vector<std::string_view> query_words;
  std::vector<std::string_view> name_words;
};
const std::vector<RepoRoleGroup>& repo_role_groups();

ResolvedIntent resolve_intent_rules(const ResolveIntentRequest& req, const std::vector<LexiconEntry>& lexicon,
                                    const std::vector<AgentRepo>& repos, const std::vector<AgentSession>& sessions,
                                    const std::optional<std::string>& context_note,
                                    const std::optional<LlmIntentJson>& advice);

}  // namespace pelzan::agent
