// The update check: asks the cloud update service whether a newer build exists for this
// platform, stamps the update state and keeps the offered download's mirrors and digest for the
// download step.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::updater {

// The running build.
std::string_view current_version();
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
inline constexpr std::string_view kUpdaterUserAgent = "pelzan-Updater";

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  std::vector<std::string> mirrors;
  std::optional<std::string> sha256;

  bool operator==(const UpdateInfo&) const = default;
};

// The mirrors and digest of the offered download, keyed by its URL.
struct UpdateDownloadHint {
  std::vector<std::string> mirrors;
  std::optional<std::string> sha256;
};

// The base of the cloud service for the check: PELZAN_API_BASE trimmed, trailing "/" removed,
// when it is an https URL or http on a loopback host (a value of slashes only gives the empty
// base); else the built-in cloud API base.
std::string update_api_base();
// PELZAN_UPDATE_URL unchanged when its trimmed form is not empty, else the API base followed by
// "/v1/updates/{target}/{arch}/{version}".
std::string update_check_url();

// Nothing when the offered version is not newer than `current`.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_response(const nlohmann::json& answer,
                                                                            std::string_view current);
// The "mirrors" strings of an object, trimmed, empty ones dropped.
std::vector<std::string> update_mirrors_from_json(const nlohmann::json& object);
// The "sha256" text when it is 64 hex digits (after trimming), lower-cased.
std::optional<std::string> update_sha256_from_json(const nlohmann::json& object);
// True when `offered` is newer than `current` (dot-separated unsigned numbers, unreadable pieces
// dropped, missing ones 0).
bool is_newer_version(std::string_view offered, std::string_view current);

// The process-wide hints of the last offered update.
void set_update_download_hints(const std::optional<std::pair<std::string, UpdateDownloadHint>>& entry);
std::optional<UpdateDownloadHint> update_download_hint(const std::string& url);
std::size_t update_download_hint_count();

// The command: the offered update, or nothing when the build is up to date.
std::expected<std::optional<UpdateInfo>, std::string> check_for_updates(std::string_view language);

}  // namespace pelzan::updater

template <>
struct pelzan::json::Record<pelzan::updater::UpdateInfo> {
  using U = pelzan::updater::UpdateInfo;
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::make_tuple(
      field("version", &U::version), field("currentVersion", &U::current_version), field("date", &U::date),
      field("notes", &U::notes).optional(), field("url", &U::url), field("signature", &U::signature),
      field("mirrors", &U::mirrors).defaulted().skip_if_empty(), field("sha256", &U::sha256).optional().skip_if_none());
};
