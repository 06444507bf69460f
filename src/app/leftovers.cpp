#include "app/leftovers.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cctype>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"

namespace pelzan::app {

namespace {

namespace fs = std::filesystem;

// The files each folder's stores write whole through a temporary file.
constexpr std::array<std::string_view, 8> kUserDataStores = {
    "config.json",          "config.backup.json",        "credentials.json",        "dictionary-stats.json",
    "float-panel-position.json", "update_state.json",    "performance_stats.json",  "llm_performance_stats.json"};
constexpr std::array<std::string_view, 10> kAppDataStores = {
    "pelzan-settings.json",        "pelzan-memory.json",          "pelzan-connectors.json",
    "pelzan-connector-cache.json", "pelzan-connector-secrets.json", "pelzan-digital-twin.json",
    "pelzan-context.json",         "pelzan-agent-runs.json",      "pelzan-session.json",
    "pelzan-telemetry.cursor"};

// "pelzan-memory." + a lower-case 8-4-4-4-12 UUID + ".tmp".
bool is_memory_temp_name(std::string_view name) {
  constexpr std::string_view prefix = "pelzan-memory.", suffix = ".tmp";
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
bool matches(std::string_view name, const std::array<std::string_view, N>& stores) {
  for (std::string_view store : stores) {
    if (core::is_write_temp_name(name, store)) return true;
    if (name.size() == store.size() + 4 && name.starts_with(store) && name.ends_with(".tmp")) return true;
  }
  return false;
}

}  // namespace

bool is_store_write_leftover(std::string_view name, bool user_data) {
  if (user_data) return matches(name, kUserDataStores);
  return matches(name, kAppDataStores) || is_memory_temp_name(name);
}

std::vector<fs::path> remove_store_write_leftovers(fs::file_time_type before) {
  std::vector<std::pair<fs::path, bool>> folders;
  if (auto local = config::local_data_dir()) {
    folders.emplace_back(*local / "User Data", true);
    folders.emplace_back(*local / "User Data" / "tmp", true);
  }
  if (auto app_data = config::default_app_data_location()) folders.emplace_back(*app_data, false);
  std::vector<fs::path> removed;
  auto log = config::log_target("pelzan");
  for (const auto& [folder, user_data] : folders) {
    auto gone = core::remove_write_leftovers(
        folder, [user_data = user_data](std::string_view name) { return is_store_write_leftover(name, user_data); },
        before);
    for (const auto& path : gone) log->info("[STARTUP] removed {}, left by an interrupted write", path.string());
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  return removed;
}

std::vector<fs::path> remove_store_write_leftovers() { return remove_store_write_leftovers(fs::file_time_type::clock::now()); }

}  // namespace pelzan::app
