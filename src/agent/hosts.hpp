// The coding-agent tools the program knows (hosts), where their programs are looked for, the
// timed runs of their short probes, and the list of installed hosts with their versions.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json/codec.hpp"

namespace pelzan::agent {

struct HostInfo {
  std::string_view id;  // also the bare file name of its program
  std::string_view name;
};
inline constexpr std::array<HostInfo, 4> AGENT_HOSTS = {{
    {"claude", "Claude Code"},
    {"hc", "Herdr"},
    {"codex", "Codex"},
    {"agy", "Antigravity"},
}};

struct AgentHost {
  std::string id;
  std::string name;
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool operator==(const AgentHost&) const = default;
};

// The user's home folder: HOME when set (as given, even empty), else the password database's.
std::optional<std::string> home_dir();

// The home's .local/bin, .cargo/bin, .bun/bin and .npm-global/bin, the fixed system tool
// folders, then the absolute pieces of PATH not already listed, joined by ":". Relative pieces
// (".", "bin", and home folders that are not absolute) are never searched.
std::string extended_search_path();

// The first regular file (links followed) of exactly this name on the extended search path.
std::optional<std::filesystem::path> find_host_program(std::string_view name);

// Runs the program with PATH set to the extended search path, standard input and error on the
// null device, and answers its standard output when it exits with code 0 within `limit` and
// the output is valid UTF-8. Output is read while the program runs; at the limit it is killed
// and reaped. Polls every 25 ms on `clock`.
std::optional<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit,
                                            const core::Clock& clock = *core::system_clock());

// The limits of the probes.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{900};
inline constexpr std::chrono::milliseconds kClaudeSessionsLimit{2200};
inline constexpr std::chrono::milliseconds kHcSessionsLimit{1500};
inline constexpr std::chrono::milliseconds kMcpRemoveLimit{4000};

// The four hosts in table order; the last answer is reused while at most 19 whole seconds old.
std::vector<AgentHost> list_agent_hosts(const core::Clock& clock = *core::system_clock());
// Forgets the cached list (tests).
void reset_agent_host_cache_for_tests();

}  // namespace pelzan::agent

namespace pelzan::json {
template <>
struct Record<agent::AgentHost> {
  using R = agent::AgentHost;
  static constexpr std::string_view name = "AgentHost";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("installed", &R::installed),
      field("path", &R::path).optional().skip_if_none(), field("version", &R::version).optional().skip_if_none());
};
}  // namespace pelzan::json
