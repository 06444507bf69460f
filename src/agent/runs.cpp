#include "agent/runs.hpp"

#include <chrono>
#include <mutex>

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

enum class Stored { Missing, Unreadable, Broken, Read };

Stored read_runs(const std::filesystem::path& path, std::vector<AgentRunRecord>& out) {
  auto bytes = core::read_store_file(path);
  if (!bytes) return Stored::Unreadable;
  if (!*bytes) return Stored::Missing;
  auto runs = parse_agent_runs(**bytes);
  if (!runs) return Stored::Broken;
  out = std::move(*runs);
  return Stored::Read;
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
  if (read_runs(*path, runs) == Stored::Broken) {
    // Keep the damaged history beside the new one rather than losing it.
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::error_code ec;
    std::filesystem::rename(*path, path->string() + ".corrupt-" + std::to_string(stamp), ec);
  }
  runs.insert(runs.begin(), record);
  if (runs.size() > kKeptRuns) runs.resize(kKeptRuns);
  (void)core::write_file_atomically(*path, agent_runs_text(runs));
}

}  // namespace pelzan::agent
