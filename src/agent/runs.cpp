#include "agent/runs.hpp"

#include <mutex>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::agent {

namespace {

std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path> runs_file(const std::optional<std::filesystem::path>& file) {
  if (file) return file;
  auto dir = config::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "pelzan-agent-runs.json";
}

// The history follows the one store rule (core/store_file.hpp): a damaged file is set aside
// under its damaged name before a new list is written, and one that cannot be read is left as it
// is and not written for the rest of the run.
core::StoreFile& runs_store() {
  static core::StoreFile file("[pelzan-agent]", [] { return config::log_target("pelzan::commands::pelzan_agent"); });
  return file;
}

core::StoreFileLoad read_runs(const std::filesystem::path& path, std::vector<AgentRunRecord>& out) {
  return runs_store().load(path, [&](std::string_view bytes) -> std::expected<void, std::string> {
    auto runs = json::from_text<std::vector<AgentRunRecord>>(bytes);
    if (!runs) return std::unexpected(runs.error().text());
    out = std::move(*runs);
    return {};
  });
}

}  // namespace

std::optional<std::vector<AgentRunRecord>> parse_agent_runs(std::string_view text) {
  auto runs = json::from_text<std::vector<AgentRunRecord>>(text);
  if (!runs) return std::nullopt;
  return std::move(*runs);
}

std::string agent_runs_text(const std::vector<AgentRunRecord>& runs) { return json::to_pretty(runs); }

std::vector<AgentRunRecord> load_agent_runs(const std::optional<std::filesystem::path>& file) {
  auto path = runs_file(file);
  if (!path) return {};
  std::lock_guard g(runs_mutex());
  std::vector<AgentRunRecord> runs;
  read_runs(*path, runs);
  return runs;
}

void record_agent_run(const AgentRunRecord& record, const std::optional<std::filesystem::path>& file) {
  auto path = runs_file(file);
  if (!path) return;
  std::lock_guard g(runs_mutex());
  std::vector<AgentRunRecord> runs;
  read_runs(*path, runs);
  // A file that could not be read keeps its runs: this run is not recorded rather than
  // written over them (the load logged why, once).
  if (!runs_store().check_writable(*path)) return;
  runs.insert(runs.begin(), record);
  if (runs.size() > kKeptRuns) runs.resize(kKeptRuns);
  (void)core::write_file_atomically(*path, agent_runs_text(runs));
}

void reset_agent_runs_store_for_tests() { runs_store().reset(); }

}  // namespace pelzan::agent
