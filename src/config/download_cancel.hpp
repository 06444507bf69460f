// The registry through which running model downloads are cancelled: each running download
// (keyed by model id) holds a cancel token that another command can fire. The registry stops
// nothing itself; the download notices its token and ends as cancelled.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"

namespace pelzan::config {

class DownloadCancelRegistry {
 public:
  // Registers a fresh, not yet cancelled token under `id` and hands it to the download; nothing
  // when a download of `id` is registered already (that one keeps its entry and its token, so a
  // second download never shares the first's flag or its temporary file).
  std::optional<core::CancelToken> register_download_task(const std::string& id);
  // Fires the token registered under `id`; false when none is. The entry stays registered.
  bool cancel_download(const std::string& id);
  // Removes `id` when registered.
  void cleanup_download_task(const std::string& id);
  // The ids registered now, in no particular order.
  std::vector<std::string> downloading_ids() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, core::CancelSource> tasks_;
};

// Body of the command get_downloading_model_ids.
std::vector<std::string> get_downloading_model_ids(const DownloadCancelRegistry& registry);

}  // namespace pelzan::config
