// The small records that name speech models across the program. The configuration's forms
// (Model, ModelRef, GgufModelConfig, BackendType, LoadStrategy, DownloadSourceInfo, with
// camelCase keys) live with AppConfig; this header adds the built-in catalogue's form of a
// download source, DownloadSource (snake_case keys), its conversion to the camelCase twin,
// the model key of a reference and the order in which a download tries its sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "core/json/codec.hpp"

namespace pelzan::asr {

using config::BackendType;
using config::DownloadSourceInfo;
using config::GgufModelConfig;
using config::LoadStrategy;
using config::Model;
using config::ModelRef;

// One download source as the catalogue holds it; its url is a directory ending in "/".
struct DownloadSource {
  std::string name;
  std::string url;
  bool is_china_accessible = false;
  std::uint8_t priority = 0;  // lower is tried first
  bool operator==(const DownloadSource&) const = default;
};

DownloadSourceInfo to_source_info(const DownloadSource& source);

// The key under which a model named by `ref` is loaded: "id", or "id-quantization".
inline std::string model_key(const ModelRef& ref) { return ref.file_id(); }

// A copy of `sources` sorted stably by priority, lowest first; of two with the same priority
// the one whose isChinaAccessible equals `prefer_china` comes first.
std::vector<DownloadSourceInfo> ordered_download_sources(std::vector<DownloadSourceInfo> sources, bool prefer_china);

}  // namespace pelzan::asr

namespace pelzan::json {

// {"name", "url", "is_china_accessible", "priority"}: all four required.
template <>
struct Record<asr::DownloadSource> {
  static constexpr std::string_view name = "DownloadSource";
  static constexpr auto fields = std::make_tuple(field("name", &asr::DownloadSource::name),
                                                 field("url", &asr::DownloadSource::url),
                                                 field("is_china_accessible", &asr::DownloadSource::is_china_accessible),
                                                 field("priority", &asr::DownloadSource::priority));
};

}  // namespace pelzan::json
