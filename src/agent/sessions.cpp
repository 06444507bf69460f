#include "agent/sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/choices.hpp"
#include "agent/command.hpp"
#include "agent/hosts.hpp"
#include "core/json/nesting.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& e, const char* key) {
  if (!e.is_object()) return nullptr;
  auto it = e.find(key);
  return it == e.end() ? nullptr : &*it;
}
// The first key when present, else the second.
const Json* first_present(const Json& e, const char* first, const char* second) {
  if (const Json* m = member(e, first)) return m;
  return member(e, second);
}
std::optional<std::string> string_of(const Json* m) {
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}
bool is_word(const std::optional<std::string>& s, std::string_view word) {
  return s && text::equals_ignore_ascii_case(*s, word);
}

const Json* element_list(const Json& value, std::initializer_list<const char*> members) {
  if (value.is_array()) return &value;
  for (const char* key : members)
    if (const Json* m = member(value, key); m && m->is_array()) return m;
  return nullptr;
}

std::optional<Json> parse_json(std::string_view text) {
  Json v = json::parse_outside_or_discarded<Json>(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::vector<std::string_view> components(std::string_view path, bool& absolute) {
  absolute = path.starts_with('/');
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  bool aa = false, ab = false;
  auto ca = components(a, aa);
  auto cb = components(b, ab);
  return aa == ab && ca == cb;
}

}  // namespace

std::vector<AgentSession> parse_claude_sessions(std::string_view output) {
  std::vector<AgentSession> out;
  auto value = parse_json(output);
  if (!value) return out;
  const Json* list = element_list(*value, {"agents", "sessions"});
  if (!list) return out;
  for (const Json& e : *list) {
    auto sid = string_of(first_present(e, "sessionId", "id"));
    if (!sid) continue;
    std::string session_id(text::trim(*sid));
    if (session_id.empty()) continue;
    AgentSession s;
    s.session_id = session_id;
    s.id = string_of(member(e, "id")).value_or(session_id);
    s.cwd = string_of(member(e, "cwd")).value_or("");
    auto state = string_of(member(e, "state"));
    auto status = string_of(member(e, "status"));
    if (is_word(state, "blocked") || is_word(status, "blocked") || is_word(state, "waiting")) s.state = "blocked";
    else if (is_word(status, "busy") || is_word(status, "running") || is_word(state, "running")) s.state = "busy";
    else s.state = "idle";
    std::string name;
    if (auto n = string_of(first_present(e, "name", "title")); n && !text::is_blank(*n)) name = text::trim(*n);
    else if (!s.cwd.empty()) name = repo_name_from_path(s.cwd);
    else name = text::take_chars(session_id, 8);
    s.name = redact_secrets(name);
    s.kind = string_of(member(e, "kind")).value_or("background");
    s.started_at = string_of(member(e, "startedAt"));
    s.host = "claude";
    s.repo_name = repo_name_from_path(s.cwd);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<AgentSession> parse_hc_sessions(std::string_view output) {
  std::vector<AgentSession> out;
  auto value = parse_json(output);
  if (!value) return out;
  const Json* list = element_list(*value, {"sessions"});
  if (!list) return out;
  for (const Json& e : *list) {
    auto ident = string_of(first_present(e, "id", "name"));
    if (!ident) continue;
    std::string id(text::trim(*ident));
    if (id.empty()) continue;
    AgentSession s;
    s.id = s.session_id = id;
    s.cwd = string_of(first_present(e, "cwd", "workdir")).value_or("");
    const std::string state = string_of(first_present(e, "state", "status")).value_or("idle");
    if (text::equals_ignore_ascii_case(state, "blocked") || state.find("wait") != std::string::npos) s.state = "blocked";
    else if (text::equals_ignore_ascii_case(state, "running") || text::equals_ignore_ascii_case(state, "busy"))
      s.state = "busy";
    else s.state = "idle";
    s.name = redact_secrets(string_of(first_present(e, "title", "name")).value_or(id));
    s.kind = "background";
    s.host = "hc";
    s.repo_name = repo_name_from_path(s.cwd);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<AgentSession> scan_agent_sessions(const core::Clock& clock) {
  std::vector<AgentSession> sessions;
  if (auto claude = find_host_program("claude")) {
    if (auto out = run_with_timeout(claude->string(), {"agents", "--json"}, kClaudeSessionsLimit, clock))
      sessions = parse_claude_sessions(*out);
  }
  if (auto hc = find_host_program("hc")) {
    if (auto out = run_with_timeout(hc->string(), {"ls", "--json"}, kHcSessionsLimit, clock)) {
      auto more = parse_hc_sessions(*out);
      sessions.insert(sessions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(), agent_session_order);
  return sessions;
}

ClaudeConfigSummary parse_claude_config(std::string_view text) {
  ClaudeConfigSummary out;
  auto value = parse_json(text);
  if (!value || !value->is_object()) return out;
  if (const Json* projects = member(*value, "projects"); projects && projects->is_object()) {
    for (const auto& [name, _] : projects->items()) out.project_paths.push_back(name);
    std::sort(out.project_paths.begin(), out.project_paths.end());
  }
  if (const Json* servers = member(*value, "mcpServers"); servers && servers->is_object())
    out.mcp_installed = servers->contains("pelzan");
  return out;
}

ClaudeConfigSummary read_claude_config() {
  auto home = home_dir();
  if (!home) return {};
  std::ifstream in(std::filesystem::path(*home) / ".claude.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = s.str();
  if (!text::is_valid_utf8(text)) return {};
  return parse_claude_config(text);
}

bool is_usable_repo_path(std::string_view path, bool directories_only) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty() || trimmed == "/") return false;
  const std::string lowered = text::ascii_lower(trimmed);
  if (lowered == "/tmp") return false;
  for (std::string_view bad : {"/tmp/", "/private/tmp", "/var/folders/", "/private/var/folders/", "codexbar",
                               "claudeprobe", "/.trash", "/library/caches"})
    if (lowered.find(bad) != std::string::npos) return false;
  if (auto home = home_dir(); home && same_path(trimmed, *home)) return false;
  if (directories_only) {
    struct stat st {};
    const std::string p(trimmed);
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return true;
}

std::string repo_display_name(std::string_view path) {
  auto names = path_name_components(path);
  if (names.size() >= 2) return names[names.size() - 2] + "/" + names.back();
  return repo_name_from_path(path);
}

std::vector<AgentRepo> collect_agent_repos(const std::vector<std::string>& project_paths,
                                           const std::vector<AgentSession>& sessions, bool directories_only) {
  std::vector<std::string> candidates;
  for (const auto& s : sessions) candidates.push_back(s.cwd);
  for (auto it = project_paths.rbegin(); it != project_paths.rend(); ++it) candidates.push_back(*it);
  std::vector<AgentRepo> out;
  for (const auto& path : candidates) {
    if (std::any_of(out.begin(), out.end(), [&](const AgentRepo& r) { return r.path == path; })) continue;
    if (!is_usable_repo_path(path, directories_only)) continue;
    AgentRepo repo{path, repo_name_from_path(path), repo_display_name(path), false, false};
    for (const auto& s : sessions) {
      if (s.cwd != path) continue;
      repo.has_active_session = true;
      if (s.state == "blocked") repo.has_blocked_session = true;
    }
    out.push_back(std::move(repo));
  }
  return out;
}

IntentContext gather_intent_context(const core::Clock& clock) {
  IntentContext ctx;
  ctx.sessions = scan_agent_sessions(clock);
  auto config = read_claude_config();
  ctx.repos = collect_agent_repos(config.project_paths, ctx.sessions, true);
  return ctx;
}

}  // namespace pelzan::agent
