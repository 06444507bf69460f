// Registering the program's local MCP server ("pelzan mcp") with the `claude` tool, in the
// tool's user scope under the name "pelzan", or removing it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/json/codec.hpp"

namespace pelzan::agent {

struct McpSetupResult {
  bool ok = false;
  bool mcp_installed = false;
  std::string command;
  std::string message;
  bool operator==(const McpSetupResult&) const = default;
};

// What starts this program as the MCP server.
struct ServerLaunch {
  std::string program;            // the running executable when a regular file, else "pelzan"
  std::vector<std::string> args;  // "mcp"
};
ServerLaunch server_launch_command();

// "claude mcp add -s user pelzan -- <program> mcp", program and arguments shell-quoted.
std::string mcp_setup_command_line(const ServerLaunch& launch);
std::string mcp_setup_command_line();

// Blocking: runs `claude` at most twice (a removal bounded by 4 s on `clock` before an
// addition; the addition or a removal unbounded). Never fails: the outcome is in the result.
McpSetupResult register_mcp_in_claude(const std::string& command, bool enable, const ServerLaunch& launch,
                                      const core::Clock& clock = *core::system_clock());

}  // namespace pelzan::agent

namespace pelzan::json {
template <>
struct Record<agent::McpSetupResult> {
  using R = agent::McpSetupResult;
  static constexpr std::string_view name = "McpSetupResult";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), field("mcpInstalled", &R::mcp_installed),
                                                 field("command", &R::command), field("message", &R::message));
};
}  // namespace pelzan::json
