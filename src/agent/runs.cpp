#include "agent/runs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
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

spdlog::logger& runs_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan_agent");
  return *logger;
}

// The history follows the one store rule (core/store_file.hpp): a damaged file, and one that
// cannot be read, is set aside under its damaged name before a new list is written; one that
// cannot be moved is left as it is and not written for the rest of the run.
core::StoreFile& runs_store() {
  static core::StoreFile file(
      "[pelzan-agent]", [] { return config::log_target("pelzan::commands::pelzan_agent"); },
      core::StoreFile::Unreadable::SetAside);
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

std::expected<void, std::string> record_agent_run(const AgentRunRecord& record,
                                                  const std::optional<std::filesystem::path>& file) {
  auto path = runs_file(file);
  if (!path) return std::unexpected(fmt::format("{} no application data folder", kRunNotRecorded));
  std::lock_guard g(runs_mutex());
  std::vector<AgentRunRecord> runs;
  read_runs(*path, runs);
  // A file that could not be read nor moved aside keeps its runs: this run is not recorded
  // rather than written over them (the load logged why, once).
  const auto not_recorded = [&](const std::string& why) -> std::expected<void, std::string> {
    const std::string text = fmt::format("{} {}", kRunNotRecorded, why);
    runs_log().warn("[pelzan-agent] run {}: {}", record.id, text);
    return std::unexpected(text);
  };
  if (auto writable = runs_store().check_writable(*path); !writable) return not_recorded(writable.error());
  runs.insert(runs.begin(), record);
  if (runs.size() > kKeptRuns) runs.resize(kKeptRuns);
  if (auto written = core::write_file_atomically(*path, agent_runs_text(runs)); !written)
    return not_recorded(fmt::format("{} could not be written: {} (os error {})", path->string(),
                                    std::strerror(written.error()), written.error()));
  return {};
}

void reset_agent_runs_store_for_tests() { runs_store().reset(); }

}  // namespace pelzan::agent
