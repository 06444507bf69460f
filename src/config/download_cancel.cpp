#include "config/download_cancel.hpp"

#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"

namespace pelzan::config {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = log_target("pelzan::config");
  return l;
}
}  // namespace

std::optional<core::CancelToken> DownloadCancelRegistry::register_download_task(const std::string& id) {
  std::lock_guard g(mutex_);
  if (tasks_.contains(id)) {
    log()->warn("[DownloadCancel] Download already registered: {}", id);
    return std::nullopt;
  }
  core::CancelSource source;
  core::CancelToken token = source.token();
  tasks_.emplace(id, std::move(source));
  log()->info("[DownloadCancel] Registered download task: {}", id);
  return token;
}

bool DownloadCancelRegistry::cancel_download(const std::string& id) {
  std::lock_guard g(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    log()->warn("[DownloadCancel] No download task found for: {}", id);
    return false;
  }
  it->second.cancel();
  log()->info("[DownloadCancel] Cancel signal set for: {}", id);
  return true;
}

void DownloadCancelRegistry::cleanup_download_task(const std::string& id) {
  std::lock_guard g(mutex_);
  if (tasks_.erase(id) > 0) log()->info("[DownloadCancel] Cleaned up download task: {}", id);
}

std::vector<std::string> DownloadCancelRegistry::downloading_ids() const {
  std::lock_guard g(mutex_);
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, source] : tasks_) ids.push_back(id);
  return ids;
}

std::vector<std::string> get_downloading_model_ids(const DownloadCancelRegistry& registry) {
  return registry.downloading_ids();
}

}  // namespace pelzan::config
