#include "agent/commands.hpp"

#include <exception>

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "agent/command.hpp"
#include "agent/lexicon.hpp"
#include "agent/offered.hpp"
#include "agent/router.hpp"
#include "agent/sessions.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "platform/process.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "text/lossy.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {
const core::Clock& clock_of(const CommandEnv& env) { return env.clock ? *env.clock : *core::system_clock(); }

std::string invalid_req(std::string_view detail) {
  return "invalid args `req` for command `pelzan_agent_dispatch`: " + std::string(detail);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs `fn` as blocking work (see Runtime::run_blocking); a failure of the work item is its
// description.
template <class F>
auto on_blocking_pool(core::Runtime& runtime, F fn) -> std::expected<decltype(fn()), std::string> {
  try {
    return runtime.run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<ResolvedIntent, std::string> resolve_intent(const framework::App& app, config::AppServices& services,
                                                          ResolveIntentRequest req, const CommandEnv& env) {
  if (text::is_blank(req.utterance)) return std::unexpected(std::string("语音内容为空"));
  const AgentLexicon lexicon = build_agent_lexicon(services, env.memory_file);

  const core::Clock* clock = &clock_of(env);
  auto gathered = on_blocking_pool(app.runtime(), [clock] { return gather_intent_context(*clock); });
  if (!gathered) return std::unexpected(gathered.error());
  IntentContext context = std::move(*gathered);

  const std::string substituted = apply_agent_lexicon(req.utterance, lexicon.entries).text;
  std::vector<std::string> repo_labels;
  for (const auto& r : context.repos) repo_labels.push_back(r.display_name);
  AdviceEnv advice_env = env.advice;
  if (!advice_env.runtime) advice_env.runtime = &app.runtime();
  auto advice = ask_llm_intent(services, substituted, repo_labels, blocked_session_labels(context.sessions), advice_env);

  auto intent = resolve_intent_rules(req, lexicon.entries, context.repos, context.sessions, std::nullopt, advice);

  // The folders this answer offers may be dispatched to (not a preferred one: the page never
  // sends it, and it names a folder the program did not find itself).
  const bool preferred = intent.action == "dispatch_task" && req.preferred_repo && !text::is_blank(*req.preferred_repo);
  if (!preferred) offer_folder(intent.cwd);
  for (const auto& q : intent.ambiguities) {
    for (const auto& o : q.options) {
      if (q.field == "repo") offer_folder(o.value);
      else if (q.field == "session" && o.detail) offer_folder(*o.detail);
    }
  }
  return intent;
}

std::expected<std::uint32_t, std::string> spawn_agent_process(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd) {
  auto child = platform::ChildProcess::spawn({
      .program = program,
      .args = args,
      .env = {{"PATH", extended_search_path()}},
      .cwd = cwd,
      .new_session = true,
  });
  if (!child)
    return std::unexpected("启动 " + text::lossy_utf8(program) + " 失败: " + platform::error_text(child.error()));
  const pid_t pid = child->release();
  platform::reap_in_background(pid);
  return static_cast<std::uint32_t>(pid);
}

std::expected<DispatchAgentResult, std::string> dispatch_agent(const framework::App& app, DispatchAgentRequest req,
                                                               const CommandEnv& env) {
  if (text::is_blank(req.task_prompt)) return std::unexpected(std::string("派发指令不能为空"));
  if (!folder_offered(req.cwd)) return std::unexpected(invalid_req("`cwd` is not a folder this program offered"));
  const auto command = compose_agent_command(req.preview());
  if (req.target_session_id && req.target_session_id->starts_with('-'))
    return std::unexpected(invalid_req("`targetSessionId` must not begin with \"-\""));
  if ((command.program == "codex" || command.program == "agy") && req.cwd.starts_with('-'))
    return std::unexpected(invalid_req("`cwd` must not begin with \"-\""));

  auto program = find_host_program(command.program);
  if (!program) return std::unexpected("未在本机找到宿主命令 `" + command.program + "`，请先确认已安装");

  std::string cwd = req.cwd;
  if (!is_directory(cwd)) {
    auto home = home_dir();
    if (home && home->empty()) home.reset();
    cwd = home ? *home : ".";
  }
  const std::string cwd_text = text::lossy_utf8(cwd);

  auto started = on_blocking_pool(app.runtime(), [&] { return spawn_agent_process(program->string(), command.args, cwd); });
  if (!started) return std::unexpected(started.error());
  if (!*started) return std::unexpected(started->error());
  const std::uint32_t pid = **started;

  const auto millis = clock_of(env).unix_millis();
  const std::uint64_t dispatched_at = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
  const std::string preview = redact_secrets(command.preview);
  const std::string& source = req.raw_utterance ? *req.raw_utterance : req.task_prompt;
  AgentRunRecord record{config::new_uuid(), command.program, req.action, req.mode, cwd_text,
                        repo_name_from_path(cwd_text),
                        std::string(text::take_chars(redact_secrets(text::trim(source)), 48)), preview, pid,
                        dispatched_at};
  auto recorded = record_agent_run(record, env.runs_file);
  (void)app.emit("pelzan-agent-runs-updated");
  config::log_target("pelzan::commands::pelzan_agent")
      ->info("[pelzan-agent] spawned {} pid={} mode={}", command.program, pid, req.mode);
  DispatchAgentResult result{true, command.program, cwd_text, preview, pid, dispatched_at};
  if (!recorded) result.not_recorded = recorded.error();
  return result;
}

std::expected<McpSetupResult, std::string> mcp_setup(core::Runtime& runtime, McpSetupRequest req,
                                                     const CommandEnv& env) {
  const ServerLaunch launch = server_launch_command();
  const std::string line = mcp_setup_command_line(launch);
  const core::Clock* clock = &clock_of(env);
  return on_blocking_pool(runtime, [&] { return register_mcp_in_claude(line, req.enable, launch, *clock); });
}

std::expected<AgentStatus, std::string> agent_status(const framework::App& app, config::AppServices& services,
                                                     const CommandEnv& env) {
  AgentStatus status;
  const auto lexicon = build_agent_lexicon(services, env.memory_file);
  status.lexicon_count = lexicon.entries.size();
  status.memory_count = lexicon.memory_count;
  status.recent_runs = load_agent_runs(env.runs_file);
  const core::Clock* clock = &clock_of(env);
  auto gathered = on_blocking_pool(app.runtime(), [clock, &status] {
    status.hosts = list_agent_hosts(*clock);
    status.sessions = scan_agent_sessions(*clock);
    const auto config = read_claude_config();
    status.repos = collect_agent_repos(config.project_paths, status.sessions, true);
    status.mcp_command = mcp_setup_command_line();
    status.mcp_installed = config.mcp_installed;
    return true;
  });
  if (!gathered) return std::unexpected(gathered.error());
  for (const auto& s : status.sessions) offer_folder(s.cwd);
  for (const auto& r : status.repos) offer_folder(r.path);
  return status;
}

}  // namespace pelzan::agent
