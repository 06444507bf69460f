#include "agent/command.hpp"

#include <array>

#include "text/lossy.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

constexpr std::string_view kPlanMarker = "只读排查与方案规划";
constexpr std::string_view kContextMarker = "上下文参考：";

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// The components of a POSIX path that carry a name ("." and empty pieces dropped; ".." kept).
std::vector<std::string_view> raw_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

bool is_token_delimiter(char32_t c) { return c == U'"' || c == U'\'' || c == U'=' || text::is_white_space(c); }

bool is_masked_word(std::string_view word) {
  static constexpr std::array<std::string_view, 6> prefixes = {"sk-", "rk-", "pk-", "ghp_", "gho_", "xoxb-"};
  if (word.size() >= 14) {
    for (auto p : prefixes)
      if (starts_with_ignore_ascii_case(word, p)) return true;
  }
  if (word.size() >= 24 && word.starts_with("eyJ")) {
    std::size_t dots = 0;
    for (char c : word) dots += c == '.';
    if (dots >= 2) return true;
  }
  return false;
}

}  // namespace

const std::string_view PLAN_MODE_INSTRUCTION =
    "\n\n执行要求：当前为只读排查与方案规划（Plan）模式。请先定位相关代码、分析问题根因并输出清晰的候选修复方案与影响范围，暂不要修改任何文件。";

std::string_view select_host(std::string_view host) {
  if (host == "codex" || host == "agy" || host == "hc") return host;
  return "claude";
}

AgentCommand compose_agent_command(const PreviewCommandRequest& req) {
  AgentCommand out;
  out.program = std::string(select_host(req.host));
  const bool reply = req.action == "reply_agent" && req.target_session_id && !req.target_session_id->empty();
  const bool plan = req.mode == "plan";
  std::string prompt(text::trim(req.task_prompt));
  if (!reply) {
    if (plan && prompt.find(kPlanMarker) == std::string::npos) prompt += PLAN_MODE_INSTRUCTION;
    std::vector<std::string> context;
    if (auto repo = repo_name_from_path(req.cwd); !repo.empty()) context.push_back("目标仓库: " + repo);
    if (req.context_note) {
      auto note = text::trim(*req.context_note);
      if (!note.empty()) context.push_back("当前活动窗口: " + std::string(note));
    }
    if (!context.empty() && prompt.find(kContextMarker) == std::string::npos) {
      prompt += "\n";
      prompt += kContextMarker;
      for (std::size_t i = 0; i < context.size(); ++i) {
        if (i) prompt += " | ";
        prompt += context[i];
      }
    }
  }
  // Dictated text is never an option of the tool.
  if (prompt.starts_with('-')) prompt.insert(prompt.begin(), ' ');

  auto& a = out.args;
  const std::string& session = reply ? *req.target_session_id : std::string();
  if (out.program == "claude") {
    if (reply) a.insert(a.end(), {"--resume", session});
    a.push_back("--bg");
    if (plan) a.insert(a.end(), {"--permission-mode", "plan"});
  } else if (out.program == "codex") {
    a.insert(a.end(), {"exec", "-C", req.cwd});
    if (plan) a.insert(a.end(), {"--sandbox", "read-only"});
  } else if (out.program == "hc") {
    if (reply) a.insert(a.end(), {"send", session});
    else a.insert(a.end(), {"run", "--bg", "claude"});
  } else {  // agy
    a.insert(a.end(), {req.cwd, "-p"});
  }
  a.push_back(std::move(prompt));

  out.preview = shell_quote(out.program);
  for (const auto& arg : a) {
    out.preview += ' ';
    out.preview += shell_quote(arg);
  }
  return out;
}

std::string shell_quote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string repo_name_from_path(std::string_view path) {
  auto parts = raw_components(path);
  if (parts.empty() || parts.back() == "..") return std::string(path);
  return text::lossy_utf8(parts.back());
}

std::vector<std::string> path_name_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto p : raw_components(path))
    if (p != "..") out.push_back(text::lossy_utf8(p));
  return out;
}

std::string redact_secrets(std::string_view input) {
  // Word pass: pieces end just after one delimiter.
  std::string masked;
  masked.reserve(input.size());
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < input.size()) {
    std::size_t at = i;
    char32_t c = text::next_char(input, i);
    if (!is_token_delimiter(c)) continue;
    std::string_view word = input.substr(start, at - start);
    if (is_masked_word(word)) masked += "[REDACTED]";
    else masked += word;
    masked += input.substr(at, i - at);
    start = i;
  }
  if (start < input.size()) {
    std::string_view word = input.substr(start);
    if (is_masked_word(word)) masked += "[REDACTED]";
    else masked += word;
  }

  // Authorization pass.
  constexpr std::string_view marker = "bearer ";
  const std::string lowered = text::ascii_lower(masked);
  std::size_t found = lowered.find(marker);
  if (found == std::string::npos) return masked;
  std::string out;
  out.reserve(masked.size());
  std::size_t copied = 0;
  while (found != std::string::npos) {
    out.append(masked, copied, found - copied);
    out += "Bearer [REDACTED]";
    std::size_t j = found + marker.size();
    while (j < masked.size()) {
      std::size_t k = j;
      char32_t c = text::next_char(masked, k);
      if (text::is_white_space(c) || c == U'"' || c == U'\'') break;
      j = k;
    }
    copied = j;
    found = lowered.find(marker, j);
  }
  out.append(masked, copied, std::string::npos);
  return out;
}

std::string preview_command(const PreviewCommandRequest& req) { return compose_agent_command(req).preview; }

}  // namespace pelzan::agent
