#include "app/private_data.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "asr/asr_scanner.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::app {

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
