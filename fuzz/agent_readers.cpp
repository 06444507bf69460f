// The agent's readers of outside text: the session lists the coding-agent tools print, the
// claude tool's .claude.json, the run history file, the language model's advice, the memory
// file, the agent command requests, and the local MCP server's messages; and the masking and
// command composition over any text. The first byte picks the reader, the rest is its input.
// Checked besides "no crash": a run history that reads writes back to the same records, every
// session read has a session id, and the composed prompt is the last argument.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/advice.hpp"
#include "agent/command.hpp"
#include "agent/lexicon.hpp"
#include "agent/mcp_server.hpp"
#include "agent/requests.hpp"
#include "agent/runs.hpp"
#include "agent/sessions.hpp"

namespace {

using namespace pelzan;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz agent_readers: %s\n", what);
  std::abort();
}

void check_sessions(const std::vector<agent::AgentSession>& sessions) {
  for (const auto& s : sessions)
    if (s.session_id.empty()) fail("a session without an id");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No tool, no store of the user: an empty home and data folder, the fixed system folders only.
  static std::string dir = (std::filesystem::temp_directory_path() / "pelzan-fuzz-agent").string();
  std::filesystem::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      check_sessions(agent::parse_claude_sessions(text));
      break;
    case 1:
      check_sessions(agent::parse_hc_sessions(text));
      break;
    case 2:
      (void)agent::parse_claude_config(text);
      break;
    case 3: {
      auto runs = agent::parse_agent_runs(text);
      if (runs) {
        auto again = agent::parse_agent_runs(agent::agent_runs_text(*runs));
        if (!again || *again != *runs) fail("a run history does not read back");
      }
      break;
    }
    case 4:
      (void)agent::parse_llm_intent(text);
      (void)agent::read_memory_terms(text);
      break;
    case 5: {
      auto req = json::from_text<agent::DispatchAgentRequest>(text);
      (void)json::from_text<agent::ResolveIntentRequest>(text);
      (void)json::from_text<agent::McpSetupRequest>(text);
      if (req) {
        auto cmd = agent::compose_agent_command(req->preview());
        if (cmd.args.empty() || cmd.args.back().starts_with('-')) fail("the prompt is not a plain last argument");
      }
      break;
    }
    case 6: {
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_discarded()) break;
      // The session tool starts processes: not here.
      if (message.is_object() && message.contains("params") && message["params"].is_object() &&
          message["params"].contains("name") && message["params"]["name"] == "pelzan_sessions")
        break;
      (void)agent::handle_mcp_request(message);
      break;
    }
    default:
      (void)agent::redact_secrets(text);
      (void)agent::repo_name_from_path(text);
      (void)agent::shell_quote(text);
      break;
  }
  return 0;
}
