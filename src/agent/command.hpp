// Turning a confirmed agent request into the argument vector of one coding-agent tool run,
// and the text helpers every agent answer uses: the display quoting of one argument, the
// short name of a repository folder, and the masking of access tokens in shown or stored text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/requests.hpp"

namespace pelzan::agent {

// Appended to a new task's prompt in plan mode (201 bytes; begins with two line feeds).
extern const std::string_view PLAN_MODE_INSTRUCTION;

// One run of a tool: `program` is the host id and the bare file name of its program.
struct AgentCommand {
  std::string program;
  std::vector<std::string> args;  // without the program itself; the prompt is always last
  std::string preview;            // program and arguments, each shell_quote'd, joined by spaces
};

// Never fails; checks neither the installation of the host nor the folder.
//
// A prompt that would begin with "-" is given one leading space, so no tool ever reads the
// dictated text as one of its options.
AgentCommand compose_agent_command(const PreviewCommandRequest& req);

// The host a request's `host` selects: "codex", "agy" or "hc" exactly, else "claude".
std::string_view select_host(std::string_view host);

// Unchanged when not empty and only ASCII letters, digits and "-", ".", "/", ":", "_";
// otherwise wrapped in single quotes, each inner quote written as '\''.
std::string shell_quote(std::string_view arg);

// The final component of a POSIX path (a trailing "/" ignored), undecodable bytes replaced;
// the text unchanged when there is no final name (empty, a root, or ending in "..").
std::string repo_name_from_path(std::string_view path);

// The named components of a POSIX path (root, "." and ".." left out), undecodable bytes
// replaced.
std::vector<std::string> path_name_components(std::string_view path);

// Masks token-like words ("sk-", "rk-", "pk-", "ghp_", "gho_", "xoxb-" words of 14 bytes or
// more, JSON Web Token-like words) and whatever follows a "bearer " marker.
std::string redact_secrets(std::string_view text);

// The body of pelzan_agent_preview_command: the composed command line, unmasked.
std::string preview_command(const PreviewCommandRequest& req);

}  // namespace pelzan::agent
