// Composing the tool runs, the command preview and the text helpers of the agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/command.hpp"

namespace pelzan::agent {
namespace {

using Args = std::vector<std::string>;

PreviewCommandRequest request(std::string host, std::string action, std::string mode, std::string prompt,
                              std::optional<std::string> session = std::nullopt,
                              std::optional<std::string> note = std::nullopt, std::string cwd = "/home/u/proj") {
  return {std::move(host), std::move(action), std::move(mode), std::move(cwd), std::move(prompt), std::move(session),
          std::move(note)};
}

const std::string kPlan(PLAN_MODE_INSTRUCTION);
const std::string kRepo = "\n上下文参考：目标仓库: proj";

TEST(ComposeAgentCommand, PlanInstructionIsTwoHundredAndOneBytes) {
  EXPECT_EQ(PLAN_MODE_INSTRUCTION.size(), 201u);
  EXPECT_TRUE(PLAN_MODE_INSTRUCTION.starts_with("\n\n执行要求："));
}

TEST(ComposeAgentCommand, ArgumentsPerHostActionAndMode) {
  struct Case {
    PreviewCommandRequest req;
    std::string program;
    Args args;
  };
  const std::vector<Case> cases = {
      {request("claude", "dispatch_task", "execute", " fix it "), "claude", {"--bg", "fix it" + kRepo}},
      {request("claude", "dispatch_task", "plan", "fix it"),
       "claude",
       {"--bg", "--permission-mode", "plan", "fix it" + kPlan + kRepo}},
      {request("claude", "reply_agent", "execute", " yes ", "s1"), "claude", {"--resume", "s1", "--bg", "yes"}},
      {request("claude", "reply_agent", "plan", "yes", "s1"),
       "claude",
       {"--resume", "s1", "--bg", "--permission-mode", "plan", "yes"}},
      // An empty session id makes a new task.
      {request("claude", "reply_agent", "execute", "yes", ""), "claude", {"--bg", "yes" + kRepo}},
      {request("codex", "dispatch_task", "execute", "go"), "codex", {"exec", "-C", "/home/u/proj", "go" + kRepo}},
      {request("codex", "dispatch_task", "plan", "go"),
       "codex",
       {"exec", "-C", "/home/u/proj", "--sandbox", "read-only", "go" + kPlan + kRepo}},
      {request("codex", "reply_agent", "plan", "go", "s1"),
       "codex",
       {"exec", "-C", "/home/u/proj", "--sandbox", "read-only", "go"}},
      {request("hc", "dispatch_task", "plan", "go"), "hc", {"run", "--bg", "claude", "go" + kPlan + kRepo}},
      {request("hc", "dispatch_task", "execute", "go"), "hc", {"run", "--bg", "claude", "go" + kRepo}},
      {request("hc", "reply_agent", "plan", "ok", "h1"), "hc", {"send", "h1", "ok"}},
      {request("hc", "reply_agent", "execute", "ok", "h1"), "hc", {"send", "h1", "ok"}},
      {request("agy", "dispatch_task", "plan", "go"), "agy", {"/home/u/proj", "-p", "go" + kPlan + kRepo}},
      {request("agy", "dispatch_task", "execute", "go"), "agy", {"/home/u/proj", "-p", "go" + kRepo}},
      {request("agy", "reply_agent", "execute", "go", "a1"), "agy", {"/home/u/proj", "-p", "go"}},
      {request("agy", "reply_agent", "plan", "go", "a1"), "agy", {"/home/u/proj", "-p", "go"}},
      // Host ids are exact; "PLAN" is not plan mode.
      {request("Codex", "dispatch_task", "PLAN", "go"), "claude", {"--bg", "go" + kRepo}},
      {request("", "dispatch_task", "execute", "go"), "claude", {"--bg", "go" + kRepo}},
      // Prompts already holding the markers get neither block again.
      {request("claude", "dispatch_task", "plan", "先做只读排查与方案规划\n上下文参考：x"),
       "claude",
       {"--bg", "--permission-mode", "plan", "先做只读排查与方案规划\n上下文参考：x"}},
      // A blank note adds nothing; a note and the folder are joined by " | ".
      {request("claude", "dispatch_task", "execute", "go", std::nullopt, "   "), "claude", {"--bg", "go" + kRepo}},
      {request("claude", "dispatch_task", "execute", "go", std::nullopt, " VS Code "),
       "claude",
       {"--bg", "go" + kRepo + " | 当前活动窗口: VS Code"}},
      {request("claude", "dispatch_task", "execute", "go", std::nullopt, std::nullopt, ""), "claude", {"--bg", "go"}},
      {request("claude", "dispatch_task", "execute", "go", std::nullopt, "Term", ""),
       "claude",
       {"--bg", "go\n上下文参考：当前活动窗口: Term"}},
  };
  for (const auto& c : cases) {
    auto cmd = compose_agent_command(c.req);
    EXPECT_EQ(cmd.program, c.program) << c.req.host << " " << c.req.action << " " << c.req.mode;
    EXPECT_EQ(cmd.args, c.args) << c.req.host << " " << c.req.action << " " << c.req.mode;
  }
}

TEST(ComposeAgentCommand, PreviewOfAPlanForCodexQuotesOnlyThePrompt) {
  auto cmd = compose_agent_command(request("codex", "dispatch_task", "plan", "修复登录"));
  EXPECT_EQ(cmd.preview, "codex exec -C /home/u/proj --sandbox read-only " + shell_quote("修复登录" + kPlan + kRepo));
  EXPECT_TRUE(cmd.preview.starts_with("codex exec -C /home/u/proj --sandbox read-only '修复登录\n\n执行要求"));
  EXPECT_EQ(preview_command(request("codex", "dispatch_task", "plan", "修复登录")), cmd.preview);
}

TEST(ComposeAgentCommand, APromptThatLooksLikeAnOptionGetsALeadingSpace) {
  auto reply = compose_agent_command(request("claude", "reply_agent", "execute", "  --dangerously-x", "s1"));
  EXPECT_EQ(reply.args.back(), " --dangerously-x");
  EXPECT_EQ(reply.preview, "claude --resume s1 --bg ' --dangerously-x'");
  auto task = compose_agent_command(request("hc", "dispatch_task", "execute", "-rf"));
  EXPECT_EQ(task.args.back(), " -rf" + kRepo);
}

TEST(ShellQuote, QuotesAnythingButPlainWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin", "/usr/local/bin"},
      {"a-b_c.d:e", "a-b_c.d:e"},
      {"my dir", "'my dir'"},
      {"修复", "'修复'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$HOME;rm", "'$HOME;rm'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(RepoNameFromPath, TakesTheLastNameOrTheWholeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/proj", "proj"}, {"/home/u/proj/", "proj"}, {"/home/u/..", "/home/u/.."}, {"/", "/"},
      {"", ""},                 {"proj", "proj"},          {"/a/b/.", "b"},             {"/a/\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repo_name_from_path(in), out) << in;
  EXPECT_EQ(path_name_components("/home/u/../src/app/"), (std::vector<std::string>{"home", "u", "src", "app"}));
  EXPECT_EQ(path_name_components("proj"), (std::vector<std::string>{"proj"}));
}

TEST(RedactSecrets, MasksTokenWordsAndBearerValues) {
  const std::string jwt2 = "eyJhbGciOiJIUzI1.eyJzdWIi.sig";  // 29 bytes, two dots
  const std::string jwt1 = "eyJhbGciOiJIUzI1NiIsInR5cCI6.sig";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key sk-1234567890 end", "key sk-1234567890 end"},  // 13 bytes
      {"key sk-12345678901 end", "key [REDACTED] end"},    // 14 bytes
      {"SK-ABCDEFGHIJKL", "[REDACTED]"},
      {"token=ghp_abcdefghijkl", "token=[REDACTED]"},
      {"say \"xoxb-123456789\" ok", "say \"[REDACTED]\" ok"},
      {"'gho_abcdefghijk'", "'[REDACTED]'"},
      {"t\u3000rk-abcdefghijklm\u3000x", "t\u3000[REDACTED]\u3000x"},
      {"jwt " + jwt2, "jwt [REDACTED]"},
      {"jwt " + jwt1, "jwt " + jwt1},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"x bearer tok=1\"y", "x Bearer [REDACTED]\"y"},
      {"BEARER a bearer b", "Bearer [REDACTED] Bearer [REDACTED]"},
      {"the bearer", "the bearer"},
      {"plain text 中文", "plain text 中文"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

}  // namespace
}  // namespace pelzan::agent
