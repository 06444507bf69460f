// The run history: pelzan-agent-runs.json in the application data directory, the newest 20
// dispatched runs, newest first.
#pragma once

#include <cstdint>
#include <expected>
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

// The file follows the one store rule (core::StoreFile): a file that is not a history, and one
// that cannot be read (a FIFO or folder at the path, larger than the store bound, no
// permission), is moved aside to "pelzan-agent-runs.json.damaged-YYYYMMDD-HHMMSS" with one
// warning, and a new history begun; one that cannot be moved is left as it is, logged once and
// not written for the rest of the run.

// The stored list; empty on any failure. `file` defaults to the application data directory's.
std::vector<AgentRunRecord> load_agent_runs(const std::optional<std::filesystem::path>& file = std::nullopt);
// Puts the record first, keeps 20 and writes the file whole (through a temporary file), under
// one process-wide lock. When the file can neither be read nor moved aside, the run is not
// recorded and the file is left as it is. Answers why a run was not recorded (kRunNotRecorded
// and the cause), also logged; the caller goes on either way.
std::expected<void, std::string> record_agent_run(const AgentRunRecord& record,
                                                  const std::optional<std::filesystem::path>& file = std::nullopt);

// The opening of the answer when a run was not recorded.
inline constexpr std::string_view kRunNotRecorded = "the run was not recorded in the run history:";

// Tests: forgets the files found unreadable.
void reset_agent_runs_store_for_tests();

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
