// The run history: pelzan-agent-runs.json in the application data directory, the newest 20
// dispatched runs, newest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::agent {

struct AgentRunRecord {
  std::string id;
  std::string host;
  std::string action;
  std::string mode;
  std::string cwd;
  std::string repo_name;
  std::string summary;
  std::string command_preview;
  std::optional<std::uint32_t> pid;
  std::uint64_t dispatched_at = 0;
  bool operator==(const AgentRunRecord&) const = default;
};

inline constexpr std::size_t kKeptRuns = 20;

// The records of the file's text; nothing when it is not an array of valid records followed by
// white space only.
std::optional<std::vector<AgentRunRecord>> parse_agent_runs(std::string_view text);
// The pretty form of the file (two spaces, ": ", no final line feed).
std::string agent_runs_text(const std::vector<AgentRunRecord>& runs);

// The stored list; empty on any failure. `file` defaults to the application data directory's.
std::vector<AgentRunRecord> load_agent_runs(const std::optional<std::filesystem::path>& file = std::nullopt);
// Puts the record first, keeps 20 and writes the file whole (through a temporary file), under
// one process-wide lock. A file that cannot be read as a history is kept aside as
// "pelzan-agent-runs.json.corrupt-<milliseconds>" before the new list replaces it. Failures are
// silent.
void record_agent_run(const AgentRunRecord& record, const std::optional<std::filesystem::path>& file = std::nullopt);

}  // namespace pelzan::agent

namespace pelzan::json {
template <>
struct Record<agent::AgentRunRecord> {
  using R = agent::AgentRunRecord;
  static constexpr std::string_view name = "AgentRunRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("host", &R::host), field("action", &R::action), field("mode", &R::mode),
      field("cwd", &R::cwd), field("repoName", &R::repo_name), field("summary", &R::summary),
      field("commandPreview", &R::command_preview), field("pid", &R::pid).optional().skip_if_none(),
      field("dispatchedAt", &R::dispatched_at));
};
}  // namespace pelzan::json
