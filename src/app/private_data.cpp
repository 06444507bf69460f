#include "app/private_data.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/autostart.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "asr/asr_scanner.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::app {

namespace {

// $VARIABLE when it is an absolute path, else ~/FALLBACK, as the desktop reads them.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v && std::filesystem::path(v).is_absolute()) return v;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

bool same_folder(const std::filesystem::path& a, const std::optional<std::filesystem::path>& b) {
  return b && a.lexically_normal() == b->lexically_normal();
}

}  // namespace

UnusableFolderKind unusable_folder_kind(const std::filesystem::path& dir) {
  static constexpr UnusableFolderKind kOther{"other", "what is kept there does not work"};
  // The folders outside the data folders that the desktop reads the program's entries from.
  if (auto entry = autostart_entry_path(); entry && same_folder(dir, entry->parent_path()))
    return {"autostart", "the program does not start with the desktop session"};
  if (same_folder(dir, xdg_base("XDG_CONFIG_HOME", ".config")) ||
      same_folder(dir, xdg_base("XDG_DATA_HOME", ".local/share").transform([](auto p) { return p / "applications"; })))
    return {"urlScheme", "pelzan:// links do not open the program"};
  static constexpr UnusableFolderKind kAppData{"appData",
                                               "the preferences, the memory and the connections are not kept"};
  if (auto app = config::default_app_data_location(); app && dir.lexically_normal() == app->lexically_normal())
    return kAppData;
  auto local = config::local_data_dir();
  if (!local) return kOther;
  const std::filesystem::path relative = dir.lexically_normal().lexically_relative(local->lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return kOther;
  const std::string text = relative.generic_string();
  if (text == "." || text == "User Data")
    return {"userData", "nothing can be kept (the history, the settings, the recordings) until it is fixed"};
  struct Folder {
    std::string_view path;
    bool below;  // what is below it counts as it
    UnusableFolderKind kind;
  };
  static constexpr Folder kFolders[] = {
      {"User Data/tmp", false, {"tmp", "the performance statistics are not kept"}},
      {"User Data/models", true, {"models", "no speech model can be downloaded there or used from there"}},
      {"User Data/crash_reports", false, {"crashReports", "no crash report is written"}},
      {"User Data/logs", false, {"logs", "the log goes to the console only"}},
      {"User Data/recorder/audio", false, {"recorderAudio", "the audio of recordings is not kept"}},
      {"User Data/recorder", false, {"recorder", "recordings are not kept"}},
      {"Application/WebView", false, {"webView", "the pages keep no data"}},
      {"Application", false, {"webView", "the pages keep no data"}},
  };
  for (const auto& f : kFolders) {
    if (text == f.path) return f.kind;
    if (f.below && text.starts_with(std::string(f.path) + "/")) return f.kind;
  }
  return kOther;
}

namespace {

struct UnusableFolderNotices {
  std::mutex mutex;
  std::deque<std::string> waiting;
  std::set<std::filesystem::path> told;  // what stands in the way, told once
  std::function<void()> tell;
};

UnusableFolderNotices& unusable_notices() {
  static UnusableFolderNotices n;
  return n;
}

}  // namespace

void install_unusable_folder_notices() {
  core::set_unusable_folder_hook(
      [](const std::filesystem::path& dir, const std::filesystem::path& blocker, const std::string& cause) {
        const UnusableFolderKind kind = unusable_folder_kind(dir);
        // One notice per thing to fix: the first folder it keeps from use says what does not work
        // (the data folder comes first at every start).
        const nlohmann::ordered_json payload = {{"path", blocker.string()}, {"error", cause}, {"what", kind.key}};
        auto& n = unusable_notices();
        std::function<void()> tell;
        {
          std::lock_guard g(n.mutex);
          if (n.told.insert(blocker).second)
            n.waiting.push_back(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          tell = n.tell;
        }
        if (tell) tell();
        return std::string(kind.what);
      });
}

void set_unusable_folder_teller(std::function<void()> tell) {
  auto& n = unusable_notices();
  {
    std::lock_guard g(n.mutex);
    n.tell = tell;
  }
  if (tell) tell();
}

std::optional<std::string> take_unusable_folder_notice() {
  auto& n = unusable_notices();
  std::lock_guard g(n.mutex);
  if (n.waiting.empty()) return std::nullopt;
  std::string out = std::move(n.waiting.front());
  n.waiting.pop_front();
  return out;
}

void keep_data_folders() {
  auto local = config::local_data_dir();
  if (!local) return;
  const std::filesystem::path user = *local / "User Data";
  const std::filesystem::path kept[] = {
      user / "tmp",      user / "models",           user / "crash_reports", user / "logs",
      user / "recorder", user / "recorder" / "audio", *local / "Application", *local / "Application" / "WebView"};
  for (const auto& dir : kept) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;  // made when it is first needed
    (void)core::keep_private_folder(dir);            // it warns of what it moves and what it refuses
  }
  (void)asr::set_aside_foreign_models(user / "models");
}

NarrowedData narrow_data_folders() {
  std::vector<std::filesystem::path> roots;
  if (auto local = config::local_data_dir()) roots.push_back(*local);
  if (auto app = config::default_app_data_location()) roots.push_back(*app);
  NarrowedData out;
  std::vector<std::filesystem::path> failed;
  std::vector<std::filesystem::path> foreign;
  for (const auto& root : roots) {
    auto narrowed = core::narrow_to_owner(root);
    out.folders += narrowed.folders;
    out.files += narrowed.files;
    failed.insert(failed.end(), narrowed.failed.begin(), narrowed.failed.end());
    foreign.insert(foreign.end(), narrowed.foreign_links.begin(), narrowed.foreign_links.end());
  }
  out.failed = failed.size();
  auto log = config::log_target("pelzan");
  if (out.folders + out.files > 0)
    log->info("[STARTUP] {} folders and {} files of the data folders were open to other users; now the user's alone",
              out.folders, out.files);
  if (!failed.empty())
    log->warn("[STARTUP] {} folders or files of the data folders stay open to other users, they cannot be changed: {} …",
              failed.size(), failed.front().string());
  if (!foreign.empty()) {
    // Each named, up to a bound that keeps the line short.
    constexpr std::size_t kNamed = 8;
    std::string names;
    for (std::size_t i = 0; i < foreign.size() && i < kNamed; ++i) names += (i ? ", " : "") + foreign[i].string();
    if (foreign.size() > kNamed) names += fmt::format(" and {} more", foreign.size() - kNamed);
    log->warn("[STARTUP] {} links in the data folders were made by another account or lead to files of another "
              "account; nothing is read or written through them: {}",
              foreign.size(), names);
  }
  return out;
}

}  // namespace pelzan::app
