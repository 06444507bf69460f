// The agent's front-end commands. Each takes its request record by value; the dispatcher reads
// it from the argument `req`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/advice.hpp"
#include "agent/hosts.hpp"
#include "agent/records.hpp"
#include "agent/registration.hpp"
#include "agent/requests.hpp"
#include "agent/runs.hpp"
#include "core/clock.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::framework {
class App;
}
namespace pelzan::core {
class Runtime;
}

namespace pelzan::agent {

// What the commands reach beyond their arguments; tests hand in their own.
struct CommandEnv {
  AdviceEnv advice;
  const core::Clock* clock = nullptr;                  // the probes' clock; the system clock when null
  std::optional<std::filesystem::path> memory_file;    // pelzan-memory.json of the app data folder when absent
  std::optional<std::filesystem::path> runs_file;      // pelzan-agent-runs.json of the app data folder when absent
};

// The reply of a dispatch.
struct DispatchAgentResult {
  bool ok = true;
  std::string host;
  std::string cwd;
  std::string command_preview;  // masked
  std::optional<std::uint32_t> pid;
  std::uint64_t dispatched_at = 0;
  // Why the run is missing from the run history (the tool was started all the same).
  std::optional<std::string> not_recorded;
};

struct AgentStatus {
  std::vector<AgentHost> hosts;
  std::vector<AgentSession> sessions;
  std::vector<AgentRepo> repos;
  std::uint64_t lexicon_count = 0;
  std::uint64_t memory_count = 0;
  bool mcp_installed = false;
  std::string mcp_command;
  std::vector<AgentRunRecord> recent_runs;
};

// pelzan_agent_resolve_intent: "语音内容为空" for a blank utterance; otherwise the lexicon, the
// sessions and repositories (on the runtime's blocking pool), the model's advice (4.5 s at
// most) and the rules.
std::expected<ResolvedIntent, std::string> resolve_intent(const framework::App& app, config::AppServices& services,
                                                          ResolveIntentRequest req, const CommandEnv& env = {});

// Starts the program detached (its own session, standard streams on the null device, PATH the
// extended search path, no other descriptor) in `cwd`; a thread reaps it when it ends. Answers
// its process id, or "启动 {path} 失败: {error}".
std::expected<std::uint32_t, std::string> spawn_agent_process(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd);

// pelzan_agent_dispatch: "派发指令不能为空" for a blank task; a folder the program never offered
// is refused; otherwise the composed tool starts in the folder (the home folder when it is
// gone), the run is recorded and "pelzan-agent-runs-updated" is sent; a run that could not be
// recorded is told in the answer (notRecorded) and the log, and the dispatch still succeeds.
std::expected<DispatchAgentResult, std::string> dispatch_agent(const framework::App& app, DispatchAgentRequest req,
                                                               const CommandEnv& env = {});

// pelzan_agent_mcp_setup.
std::expected<McpSetupResult, std::string> mcp_setup(core::Runtime& runtime, McpSetupRequest req,
                                                     const CommandEnv& env = {});

// pelzan_agent_status.
std::expected<AgentStatus, std::string> agent_status(const framework::App& app, config::AppServices& services,
                                                     const CommandEnv& env = {});

}  // namespace pelzan::agent

namespace pelzan::json {
template <>
struct Record<agent::DispatchAgentResult> {
  using R = agent::DispatchAgentResult;
  static constexpr std::string_view name = "DispatchAgentResult";
  static constexpr auto fields = std::make_tuple(
      field("ok", &R::ok), field("host", &R::host), field("cwd", &R::cwd), field("commandPreview", &R::command_preview),
      field("pid", &R::pid).optional().skip_if_none(), field("dispatchedAt", &R::dispatched_at),
      field("notRecorded", &R::not_recorded).optional().skip_if_none());
};
template <>
struct Record<agent::AgentStatus> {
  using R = agent::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static constexpr auto fields = std::make_tuple(
      field("hosts", &R::hosts), field("sessions", &R::sessions), field("repos", &R::repos),
      field("lexiconCount", &R::lexicon_count), field("memoryCount", &R::memory_count),
      field("mcpInstalled", &R::mcp_installed), field("mcpCommand", &R::mcp_command),
      field("recentRuns", &R::recent_runs));
};
}  // namespace pelzan::json
