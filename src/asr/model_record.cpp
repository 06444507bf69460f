#include "asr/model_record.hpp"

#include <algorithm>

namespace pelzan::asr {

DownloadSourceInfo to_source_info(const DownloadSource& source) {
  return DownloadSourceInfo{source.name, source.url, source.is_china_accessible, source.priority};
}

std::vector<DownloadSourceInfo> ordered_download_sources(std::vector<DownloadSourceInfo> sources, bool prefer_china) {
  std::stable_sort(sources.begin(), sources.end(), [&](const DownloadSourceInfo& a, const DownloadSourceInfo& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    const bool a_first = a.is_china_accessible == prefer_china;
    const bool b_first = b.is_china_accessible == prefer_china;
    return a_first && !b_first;
  });
  return sources;
}

}  // namespace pelzan::asr
