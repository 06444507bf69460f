#include "agent/choices.hpp"

#include <algorithm>

namespace pelzan::agent {

namespace {
int state_rank(const std::string& state) {
  if (state == "blocked") return 0;
  if (state == "busy") return 1;
  return 2;
}
}  // namespace

bool agent_session_order(const AgentSession& a, const AgentSession& b) {
  const int ra = state_rank(a.state), rb = state_rank(b.state);
  if (ra != rb) return ra < rb;
  if (a.started_at.has_value() != b.started_at.has_value()) return a.started_at.has_value();
  if (!a.started_at) return false;
  return *a.started_at > *b.started_at;  // std::string compares bytes (as unsigned char)
}

std::vector<const AgentSession*> blocked_sessions(const std::vector<AgentSession>& sessions) {
  std::vector<const AgentSession*> out;
  for (const auto& s : sessions)
    if (s.state == "blocked") out.push_back(&s);
  return out;
}

std::vector<std::string> blocked_session_labels(const std::vector<AgentSession>& sessions) {
  std::vector<std::string> out;
  for (const auto* s : blocked_sessions(sessions)) out.push_back(s->name + " (" + s->repo_name + ")");
  return out;
}

std::vector<IntentOption> session_options(const std::vector<const AgentSession*>& sessions) {
  std::vector<IntentOption> out;
  for (std::size_t i = 0; i < sessions.size() && i < 5; ++i) {
    const AgentSession& s = *sessions[i];
    out.push_back(IntentOption{
        .id = "session-" + std::to_string(i + 1),
        .label = "[" + s.host + "] " + s.name + " (" + s.repo_name + ")",
        .value = s.session_id,
        .detail = s.cwd,
        .reason = s.state == "blocked" ? std::string("阻塞等待确认") : s.state,
    });
  }
  return out;
}

std::vector<IntentOption> matched_repo_options(const std::vector<const RepoCandidate*>& candidates) {
  std::vector<IntentOption> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const RepoCandidate& c = *candidates[i];
    std::string reason;
    for (std::size_t k = 0; k < c.reasons.size(); ++k) {
      if (k) reason += " · ";
      reason += c.reasons[k];
    }
    if (c.reasons.empty()) reason = "最近活跃仓库";
    out.push_back(IntentOption{"repo-" + std::to_string(i + 1), c.name, c.path, c.path, std::move(reason)});
  }
  return out;
}

std::vector<IntentOption> recent_repo_options(const std::vector<RepoCandidate>& candidates) {
  std::vector<IntentOption> out;
  for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
    const RepoCandidate& c = candidates[i];
    out.push_back(IntentOption{"repo-" + std::to_string(i + 1), c.name, c.path, c.path,
                               std::string(c.has_active_session ? "当前有活跃会话" : "最近使用工程")});
  }
  return out;
}

std::vector<std::string> ascii_word_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) out.push_back(word);
    word.clear();
  };
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') word += static_cast<char>(c - 'A' + 'a');
    else flush();
  }
  flush();
  return out;
}

std::vector<LexiconEntry> lexicon_entries(std::map<std::string, std::set<std::string>> lexicon) {
  std::vector<LexiconEntry> out;
  out.reserve(lexicon.size());
  for (auto& [term, aliases] : lexicon) out.push_back({term, std::vector<std::string>(aliases.begin(), aliases.end())});
  return out;
}

}  // namespace pelzan::agent
