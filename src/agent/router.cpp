#include "agent/router.hpp"

#include <algorithm>

#include "agent/command.hpp"
#include "agent/hosts.hpp"
#include "agent/lexicon.hpp"
#include "agent/sessions.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

const std::array<std::string_view, 16> REPLY_PHRASES = {
    "卡住的",       "阻塞的",       "刚才那个会话", "那个会话回", "给它回",   "回一下",          "回复一下", "选第一个",
    "选第二个",     "按第一个方案", "按第二个方案", "同意继续",   "放行",     "继续执行", "blocked session", "reply to",
};

const std::array<std::string_view, 18> PLAN_PHRASES = {
    "先别改",   "不要改代码",    "不改代码",     "先不要改",   "只读",       "列个方案",
    "给个方案", "列出方案",      "先看下",       "先看看",     "排查一下原因", "只分析",
    "plan mode", "don't edit",   "do not modify", "read-only", "give me a plan", "propose a plan",
};

const std::array<std::string_view, 13> REPLY_PREFIXES = {
    "给刚才卡住的那个会话回一下，", "给刚才卡住的那个会话回一下,", "给刚才卡住的那个会话回一下",
    "给刚才卡住的会话回一下，",     "给刚才卡住的会话回一下",     "给卡住的会话回一下，",
    "给卡住的会话回一下",           "给那个会话回一下，",         "给那个会话回一下",
    "回复刚才的会话：",             "回复刚才的会话，",           "回一下，",
    "回一下:",
};

const std::array<std::string_view, 11> REPO_STOP_WORDS = {"work", "space", "react", "app", "web",  "wt",
                                                          "worktree", "main", "dev", "cli", "src"};

const std::vector<RepoRoleGroup>& repo_role_groups() {
  static const std::vector<RepoRoleGroup> groups = {
      {"后台/管理端", {"后台", "管理端", "运营后台", "admin"}, {"admin", "dashboard", "cms"}},
      {"官网/落地页", {"官网", "落地页", "首页", "landing", "website"}, {"landing", "site", "web"}},
      {"前端/客户端", {"弹窗", "前端", "页面", "组件", "client"}, {"client", "web", "app", "ui"}},
      {"登录/认证", {"登录", "手机号", "验证码", "auth", "login"}, {"login", "phone", "auth", "account"}},
      {"后端/接口", {"接口", "后端", "数据库", "worker", "api"}, {"api", "server", "backend", "worker"}},
  };
  return groups;
}

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <class List>
bool contains_any(std::string_view hay, const List& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(hay, w); });
}

// A member of the advice that is a string not blank after trimming.
std::optional<std::string> present(const std::optional<LlmIntentJson>& advice,
                                   std::optional<std::string> LlmIntentJson::*member) {
  if (!advice) return std::nullopt;
  const auto& v = (*advice).*member;
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string reply_task_text(std::string_view normalized) {
  const std::string_view trimmed = text::trim(normalized);
  std::string rest(trimmed);
  for (auto prefix : REPLY_PREFIXES) {
    if (trimmed.starts_with(prefix)) {
      rest = std::string(text::trim(trimmed.substr(prefix.size())));
      break;
    }
  }
  if (rest.size() > 5 && rest.starts_with("先选")) rest = "请选择" + rest.substr(std::string_view("先选").size());
  if (rest.empty()) return std::string(trimmed);
  static const std::array<std::string_view, 6> ends = {"!", ".", "?", "。", "！", "？"};
  if (std::none_of(ends.begin(), ends.end(), [&](std::string_view e) { return rest.ends_with(e); })) rest += "。";
  return rest;
}

std::string home_folder() {
  if (auto h = home_dir()) return *h;
  return ".";
}

}  // namespace

ResolvedIntent resolve_intent_rules(const ResolveIntentRequest& req, const std::vector<LexiconEntry>& lexicon,
                                    const std::vector<AgentRepo>& repos, const std::vector<AgentSession>& sessions,
                                    const std::optional<std::string>& context_note,
                                    const std::optional<LlmIntentJson>& advice) {
  ResolvedIntent out;
  // Step 1: normalisation.
  out.raw_utterance = std::string(text::trim(req.utterance));
  auto sub = apply_agent_lexicon(out.raw_utterance, lexicon);
  out.normalized_utterance = sub.text;
  out.lexicon_applied = std::move(sub.applied);
  out.ambiguities = std::move(sub.ambiguities);
  const std::string lowered = text::ascii_lower(out.normalized_utterance);

  // Step 2: the default host.
  std::string host = "claude";
  if (req.preferred_host &&
      (*req.preferred_host == "hc" || *req.preferred_host == "agy" || *req.preferred_host == "codex" ||
       *req.preferred_host == "claude"))
    host = *req.preferred_host;

  // Step 3: action.
  const bool reply = !sessions.empty() && (contains_any(lowered, REPLY_PHRASES) ||
                                           (advice && advice->action && *advice->action == "reply_agent"));
  out.action = reply ? "reply_agent" : "dispatch_task";

  // Step 4: mode.
  if (req.force_mode && (*req.force_mode == "execute" || *req.force_mode == "plan")) out.mode = *req.force_mode;
  else if (contains_any(lowered, PLAN_PHRASES)) out.mode = "plan";
  else if (advice && advice->mode && (*advice->mode == "execute" || *advice->mode == "plan")) out.mode = *advice->mode;
  else out.mode = "execute";

  const auto advice_prompt = present(advice, &LlmIntentJson::task_prompt);
  const auto advice_summary = present(advice, &LlmIntentJson::summary);

  if (reply) {
    // Step 5: reply to a session.
    std::vector<const AgentSession*> candidates = blocked_sessions(sessions);
    if (candidates.empty())
      for (const auto& s : sessions) candidates.push_back(&s);
    const AgentSession& target = *candidates.front();
    if (candidates.size() >= 2)
      out.ambiguities.push_back(IntentClarification{"session", "检测到多个可回复的 Agent 会话，要回复哪一个？",
                                                    target.session_id, session_options(candidates)});
    out.task_prompt = advice_prompt ? *advice_prompt : reply_task_text(out.normalized_utterance);
    out.summary = advice_summary ? *advice_summary : "回复会话 · " + target.name;
    out.host = target.host == "hc" ? "hc" : "claude";
    out.cwd = target.cwd;
    out.target_label = "[" + target.host + "] " + target.name + " (" + target.state + ")";
    out.target_session_id = target.session_id;
  } else {
    // Step 6: a new task in a repository.
    std::string query = out.normalized_utterance;
    if (auto hint = present(advice, &LlmIntentJson::target_repo_hint)) query += " " + *advice->target_repo_hint;
    query = text::ascii_lower(query);

    struct Scored {
      RepoCandidate c;
      bool blocked = false;
    };
    std::vector<Scored> scored;
    for (const auto& repo : repos) {
      Scored s{RepoCandidate{repo.path, repo.display_name, repo.name, repo.has_active_session, {}, 0},
               repo.has_blocked_session};
      auto& c = s.c;
      const std::string lname = text::ascii_lower(repo.name);
      if (lname.size() >= 3 && contains(query, lname)) {
        c.score += 90;
        c.reasons.push_back("完全命中仓库名 \"" + repo.name + "\"");
      }
      for (const auto& token : ascii_word_tokens(repo.name)) {
        if (std::find(REPO_STOP_WORDS.begin(), REPO_STOP_WORDS.end(), token) != REPO_STOP_WORDS.end()) continue;
        if (token.size() < 3 || !contains(query, token)) continue;
        c.score += 45;
        if (std::none_of(c.reasons.begin(), c.reasons.end(), [&](const std::string& r) { return contains(r, token); }))
          c.reasons.push_back("命中项目词 \"" + token + "\"");
      }
      for (const auto& group : repo_role_groups()) {
        const bool heard = contains_any(query, group.query_words);
        if (heard && contains_any(lname, group.name_words)) {
          c.score += 22;
          c.reasons.push_back("语义线索 (" + std::string(group.label) + ")");
        }
      }
      if (c.score > 0 && s.blocked) {
        c.score += 12;
        c.reasons.emplace_back("存在等待确认会话");
      } else if (c.score > 0 && c.has_active_session) {
        c.score += 6;
        c.reasons.emplace_back("存在活跃会话");
      }
      scored.push_back(std::move(s));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.c.score != b.c.score) return a.c.score > b.c.score;
      if (a.blocked != b.blocked) return a.blocked;
      return a.c.has_active_session && !b.c.has_active_session;
    });

    const bool preferred = req.preferred_repo && !text::is_blank(*req.preferred_repo);
    if (preferred) {
      out.cwd = *req.preferred_repo;
      auto it = std::find_if(repos.begin(), repos.end(), [&](const AgentRepo& r) { return r.path == out.cwd; });
      out.target_label = it != repos.end() ? it->display_name : repo_display_name(out.cwd);
    } else if (!scored.empty()) {
      out.cwd = scored.front().c.path;
      out.target_label = scored.front().c.display_name;
    } else {
      out.cwd = home_folder();
      out.target_label = repo_display_name(out.cwd);
    }

    if (!req.preferred_repo) {
      std::vector<const RepoCandidate*> positive;
      for (const auto& s : scored)
        if (s.c.score > 0) positive.push_back(&s.c);
      if (positive.size() >= 2) {
        std::vector<const RepoCandidate*> taken;
        for (const auto* c : positive)
          if (taken.size() < 5 && c->score >= positive.front()->score - 55) taken.push_back(c);
        if (taken.size() >= 2)
          out.ambiguities.push_back(IntentClarification{"repo", "检测到多个匹配的本地工程仓库，要派发到哪一个？", out.cwd,
                                                        matched_repo_options(taken)});
      } else if (positive.empty() && scored.size() >= 2) {
        std::vector<RepoCandidate> firsts;
        for (std::size_t i = 0; i < scored.size() && i < 5; ++i) firsts.push_back(scored[i].c);
        out.ambiguities.push_back(IntentClarification{"repo", "未直接听出仓库名，请选择目标工程目录：", out.cwd,
                                                      recent_repo_options(firsts)});
      }
    }
    out.task_prompt = advice_prompt ? *advice_prompt : out.normalized_utterance;
    out.summary = advice_summary ? *advice_summary : std::string(text::take_chars(out.task_prompt, 20));
    out.host = host;
  }

  // Step 7: common fields.
  PreviewCommandRequest preview{out.host, out.action, out.mode, out.cwd, out.task_prompt, out.target_session_id,
                                context_note};
  out.command_preview = compose_agent_command(preview).preview;
  out.engine = advice ? "llm" : "local";
  out.context_note = context_note;
  return out;
}

}  // namespace pelzan::agent
