#include "app/leftovers.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <functional>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"

namespace pelzan::app {

namespace {

namespace fs = std::filesystem;

// The files each folder's stores write whole through a temporary file.
constexpr std::array<std::string_view, 9> kUserDataStores = {
    "config.json",          "config.backup.json",        "credentials.json",        "dictionary-stats.json",
    "float-panel-position.json", "update_state.json",    "performance_stats.json",  "llm_performance_stats.json",
    "desktop-portal.json"};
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
  for (std::string_view store : stores)
    if (core::is_write_temp_name(name, store)) return true;
  return false;
}

}  // namespace

bool is_store_write_leftover(std::string_view name, bool user_data) {
  if (user_data) return matches(name, kUserDataStores);
  return matches(name, kAppDataStores) || is_memory_temp_name(name);
}

std::vector<fs::path> remove_store_write_leftovers(fs::file_time_type before) {
  struct Folder {
    fs::path path;
    std::function<bool(std::string_view)> is_leftover;
    const char* left_by;
  };
  std::vector<Folder> folders;
  if (auto local = config::local_data_dir()) {
    const fs::path user = *local / "User Data";
    const auto user_store = [](std::string_view name) { return is_store_write_leftover(name, true); };
    folders.push_back({user, user_store, "an interrupted write"});
    folders.push_back({user / "tmp", user_store, "an interrupted write"});
    folders.push_back({user / "models", core::is_partial_download_name, "an interrupted download"});
  }
  if (auto app_data = config::default_app_data_location())
    folders.push_back({*app_data, [](std::string_view name) { return is_store_write_leftover(name, false); },
                       "an interrupted write"});
  std::vector<fs::path> removed;
  auto log = config::log_target("pelzan");
  for (const auto& folder : folders) {
    auto gone = core::remove_write_leftovers(folder.path, folder.is_leftover, before);
    for (const auto& path : gone) log->info("[STARTUP] removed {}, left by {}", path.string(), folder.left_by);
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  return removed;
}

std::vector<fs::path> remove_store_write_leftovers() { return remove_store_write_leftovers(fs::file_time_type::clock::now()); }

}  // namespace pelzan::app
