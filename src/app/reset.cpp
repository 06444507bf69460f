#include "app/reset.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include <system_error>

namespace pelzan::app {
namespace fs = std::filesystem;

std::vector<fs::path> reset_candidate_files(const fs::path& user_data, const fs::path& app_data) {
    static constexpr const char* kUserFiles[] = {
        "config.json",        "config.backup.json", "history.db", "history.db-wal",
        "history.db-shm",     "history.db-journal", "history.json", "stats.json",
        "float-panel-position.json", "last_recording.wav"};
    static constexpr const char* kAppFiles[] = {
        "pelzan-settings.json", "pelzan-session.json",   "pelzan-telemetry.cursor",     "pelzan-memory.json",
        "pelzan-events.jsonl",  "pelzan-connectors.json", "pelzan-connector-cache.json", "pelzan-connector-secrets.json"};
    std::vector<fs::path> all;
    for (auto* n : kUserFiles) all.push_back(user_data / n);
    std::error_code ec;
    for (fs::directory_iterator it(user_data, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= 15 && name.starts_with("config.json.bak")) all.push_back(it->path());
    }
    for (auto* n : kAppFiles) all.push_back(app_data / n);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::erase_if(all, [](const fs::path& p) {
        std::error_code e;
        return !fs::is_regular_file(fs::symlink_status(p, e));
    });
    return all;
}

std::expected<void, std::string> remove_file_plain(const fs::path& p) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec) return std::unexpected(ec.message());
    return {};
}

std::expected<std::vector<fs::path>, std::string> remove_reset_files(const fs::path& user_data,
                                                                     const fs::path& app_data,
                                                                     const RemoveFile& remove) {
    auto files = reset_candidate_files(user_data, app_data);
    for (const auto& f : files) {
        if (auto r = remove(f); !r) {
            std::string text = f.string() + ": " + r.error();
            config::log_target("pelzan::commands::pelzan_reset")->warn("[reset] failed: {}", text);
            return std::unexpected(text);
        }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < files.size(); ++i) list += (i ? ", \"" : "\"") + files[i].string() + "\"";
    list += "]";
    config::log_target("pelzan::commands::pelzan_reset")->info("[reset] removed {} files: {}", files.size(), list);
    return files;
}

}  // namespace pelzan::app
