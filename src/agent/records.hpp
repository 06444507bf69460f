// The agent's records: live sessions of the coding-agent tools, repository candidates, and the
// intent that the resolution answers with its open questions. Written as JSON through the
// record toolkit (keys in the order below; an absent optional key is left out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::agent {

// One live session of a tool ("claude" or "hc").
struct AgentSession {
  std::string id;
  std::string session_id;  // never empty
  std::string host;
  std::string name;  // masked
  std::string cwd;
  std::string repo_name;
  std::string kind;
  std::string state;  // "blocked", "busy" or "idle"
  std::optional<std::string> started_at;
  bool operator==(const AgentSession&) const = default;
};

// One repository candidate as the status and the resolution list it.
struct AgentRepo {
  std::string path;
  std::string name;
  std::string display_name;
  bool has_active_session = false;
  bool has_blocked_session = false;
  bool operator==(const AgentRepo&) const = default;
};

// A repository weighed by the intent rules.
struct RepoCandidate {
  std::string path;
  std::string display_name;
  std::string name;
  bool has_active_session = false;
  std::vector<std::string> reasons;
  std::int32_t score = 0;
};

// One choice of an open question.
struct IntentOption {
  std::string id;  // "term-n", "session-n" or "repo-n", n counted from 1
  std::string label;
  std::string value;
  std::optional<std::string> detail;
  std::optional<std::string> reason;
  bool operator==(const IntentOption&) const = default;
};

// One open question of an intent.
struct IntentClarification {
  std::string field;  // "term", "session" or "repo"
  std::string question;
  std::string selected_value;
  std::vector<IntentOption> options;
  bool operator==(const IntentClarification&) const = default;
};

// The answer of the intent resolution.
struct ResolvedIntent {
  std::string raw_utterance;
  std::string normalized_utterance;
  std::string action;  // "dispatch_task" or "reply_agent"
  std::string mode;    // "plan" or "execute"
  std::string host;
  std::string cwd;
  std::string target_label;
  std::optional<std::string> target_session_id;  // only for "reply_agent"
  std::string task_prompt;
  std::string summary;
  std::string command_preview;
  std::string engine;  // "llm" or "local"
  std::optional<std::string> context_note;
  std::vector<std::string> lexicon_applied;
  std::vector<IntentClarification> ambiguities;
};

}  // namespace pelzan::agent

namespace pelzan::json {

template <>
struct Record<agent::AgentSession> {
  using R = agent::AgentSession;
  static constexpr std::string_view name = "AgentSession";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("sessionId", &R::session_id), field("host", &R::host), field("name", &R::name),
      field("cwd", &R::cwd), field("repoName", &R::repo_name), field("kind", &R::kind), field("state", &R::state),
      field("startedAt", &R::started_at).optional().skip_if_none());
};

template <>
struct Record<agent::AgentRepo> {
  using R = agent::AgentRepo;
  static constexpr std::string_view name = "AgentRepo";
  static constexpr auto fields = std::make_tuple(
      field("path", &R::path), field("name", &R::name), field("displayName", &R::display_name),
      field("hasActiveSession", &R::has_active_session), field("hasBlockedSession", &R::has_blocked_session));
};

template <>
struct Record<agent::IntentOption> {
  using R = agent::IntentOption;
  static constexpr std::string_view name = "IntentOption";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("label", &R::label), field("value", &R::value),
      field("detail", &R::detail).optional().skip_if_none(), field("reason", &R::reason).optional().skip_if_none());
};

template <>
struct Record<agent::IntentClarification> {
  using R = agent::IntentClarification;
  static constexpr std::string_view name = "IntentClarification";
  static constexpr auto fields =
      std::make_tuple(field("field", &R::field), field("question", &R::question),
                      field("selectedValue", &R::selected_value), field("options", &R::options));
};

template <>
struct Record<agent::ResolvedIntent> {
  using R = agent::ResolvedIntent;
  static constexpr std::string_view name = "ResolvedIntent";
  static constexpr auto fields = std::make_tuple(
      field("rawUtterance", &R::raw_utterance), field("normalizedUtterance", &R::normalized_utterance),
      field("action", &R::action), field("mode", &R::mode), field("host", &R::host), field("cwd", &R::cwd),
      field("targetLabel", &R::target_label),
      field("targetSessionId", &R::target_session_id).optional().skip_if_none(),
      field("taskPrompt", &R::task_prompt), field("summary", &R::summary),
      field("commandPreview", &R::command_preview), field("engine", &R::engine),
      field("contextNote", &R::context_note).optional().skip_if_none(),
      field("lexiconApplied", &R::lexicon_applied), field("ambiguities", &R::ambiguities));
};

}  // namespace pelzan::json
