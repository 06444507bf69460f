// Small pure helpers of the agent: the order of live sessions, the choice lists of the intent's
// open questions, the labels of blocked sessions, word tokens and the lexicon entries.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.hpp"

namespace pelzan::agent {

// Whether `a` sorts before `b`: state "blocked" first, then "busy", then any other (exact
// case); within a rank a session with `startedAt` first, the greater text first. Use with a
// stable sort.
bool agent_session_order(const AgentSession& a, const AgentSession& b);

// The sessions whose state is exactly "blocked", in list order.
std::vector<const AgentSession*> blocked_sessions(const std::vector<AgentSession>& sessions);
// "name (repoName)" for each blocked session, in list order.
std::vector<std::string> blocked_session_labels(const std::vector<AgentSession>& sessions);

// At most five: "[host] name (repoName)", value the session id, detail the cwd, reason
// "阻塞等待确认" for a blocked session, else its state.
std::vector<IntentOption> session_options(const std::vector<const AgentSession*>& sessions);
// One per candidate: label the name, value and detail the path, reason the match reasons
// joined by " · " ("最近活跃仓库" without reasons).
std::vector<IntentOption> matched_repo_options(const std::vector<const RepoCandidate*>& candidates);
// At most five: reason "当前有活跃会话" or "最近使用工程".
std::vector<IntentOption> recent_repo_options(const std::vector<RepoCandidate>& candidates);

// The lower-cased runs of ASCII letters and digits of at least two bytes, in order.
std::vector<std::string> ascii_word_tokens(std::string_view text);

// One term and its aliases.
struct LexiconEntry {
  std::string term;
  std::vector<std::string> aliases;
  bool operator==(const LexiconEntry&) const = default;
};
// The map as a list in ascending byte order of the term.
std::vector<LexiconEntry> lexicon_entries(std::map<std::string, std::set<std::string>> lexicon);

}  // namespace pelzan::agent
