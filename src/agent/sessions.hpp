// The live sessions of the `claude` and `hc` tools, the `claude` tool's user configuration, and
// the repository candidates derived from both. Every operation blocks (it starts the tools and
// reads files); nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.hpp"
#include "core/clock.hpp"

namespace pelzan::agent {

// The sessions of an answer of `claude agents --json` / `hc ls --json` (unsorted; anything
// that is not such an answer gives none).
std::vector<AgentSession> parse_claude_sessions(std::string_view output);
std::vector<AgentSession> parse_hc_sessions(std::string_view output);

// Both tools asked in turn (2.2 s and 1.5 s at most), sorted stably by agent_session_order.
std::vector<AgentSession> scan_agent_sessions(const core::Clock& clock = *core::system_clock());

struct ClaudeConfigSummary {
  std::vector<std::string> project_paths;  // ascending byte order
  bool mcp_installed = false;              // "mcpServers" has a member "pelzan"
};
// `.claude.json` in the home folder; any failure gives {[], false}.
ClaudeConfigSummary read_claude_config();
// The same from the text of such a file.
ClaudeConfigSummary parse_claude_config(std::string_view text);

// Whether a folder may be offered as a repository (never a temporary or cache folder, nor the
// home folder; with directories_only an existing directory).
bool is_usable_repo_path(std::string_view path, bool directories_only);

// Session folders in session order, then the projects from the last to the first; each usable
// folder once.
std::vector<AgentRepo> collect_agent_repos(const std::vector<std::string>& project_paths,
                                           const std::vector<AgentSession>& sessions, bool directories_only);

// The last two folder names joined by "/", else repo_name_from_path.
std::string repo_display_name(std::string_view path);

// What the intent resolution starts from.
struct IntentContext {
  std::vector<AgentSession> sessions;
  std::vector<AgentRepo> repos;
  std::optional<std::string> context_note;  // always absent
};
IntentContext gather_intent_context(const core::Clock& clock = *core::system_clock());

}  // namespace pelzan::agent
