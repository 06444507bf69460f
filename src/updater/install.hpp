// The end of an update: the installer downloaded from the offered URL or its mirrors into a
// private folder, within a bound on its size, then read back once, piece by piece, into a
// sealed copy while its digest and signature are checked; the copy started and the application
// asked to exit. Also the plain exit for an update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "updater/signature.hpp"

namespace pelzan::config {
class HttpClient;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::updater {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
// The largest installer a download takes in (1 GiB), whatever its server announces.
inline constexpr std::uint64_t kMaxUpdateBytes = std::uint64_t{1} << 30;

struct UpdateDownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total_size = 0;
  std::uint32_t progress = 0;
};

// Whole percent of downloaded / total, clamped and truncated; 0 without a total.
std::uint32_t download_percent(std::uint64_t downloaded, std::uint64_t total);

// The offered URL (trimmed, unchecked) followed by the mirrors that accept_mirror_url takes.
std::vector<std::string> order_update_mirrors(std::string_view url, const std::vector<std::string>& mirrors);
// Appends `mirror` when it is longer than 8 bytes, starts "https://" in any case, holds no white
// space and is not in the list yet.
void accept_mirror_url(std::vector<std::string>& candidates, std::string_view mirror);
// The host part of a URL, the only part of a mirror that is logged.
std::string url_host_label(std::string_view url);

// Passes without an expected digest; else "sha256 mismatch: expected {}, got {}".
std::expected<void, std::string> verify_update_sha256(std::span<const std::uint8_t> bytes,
                                                      const std::optional<std::string>& expected);

// The name of the downloaded file: the last piece of the URL's path, without its query and
// fragment; empty (a file that cannot be made) when the path ends in "/" or in a dot segment.
// A text without "://" is all path.
std::string update_file_name(std::string_view url);

using ProgressSink = std::function<void(const UpdateDownloadProgress&)>;
// One candidate into `destination` (created exclusively, mode 0700); the bytes written. Refused
// as soon as the announced length passes `max_bytes`, or the body passes its announced length
// or `max_bytes`: "Download too large: …" or "incomplete download: {} of {} bytes".
std::expected<std::uint64_t, std::string> download_to_file(const config::HttpClient& client, const std::string& url,
                                                           const std::filesystem::path& destination,
                                                           const ProgressSink& progress,
                                                           std::uint64_t max_bytes = kMaxUpdateBytes);

// A sealed in-memory copy of an installer (a memfd): once sealed, what runs from it cannot
// differ from what was written into it, whatever happens to the file on disk. A failure of the
// copy is kept and reported by launch_installer.
class SealedInstaller {
 public:
  SealedInstaller();
  SealedInstaller(SealedInstaller&&) noexcept;
  SealedInstaller& operator=(SealedInstaller&&) noexcept;
  SealedInstaller(const SealedInstaller&) = delete;
  SealedInstaller& operator=(const SealedInstaller&) = delete;
  ~SealedInstaller();

  void append(std::span<const std::uint8_t> bytes);
  void seal();
  // The system's error number of the first failure; 0 when none.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Sets the cancel flag of the running download (and of the next piece of any run).
void cancel_update_download();

// What a run needs of the application; made from the App in the application.
struct InstallHooks {
  ProgressSink progress;
  // Starts the check of the offered signature; the installer's pieces follow.
  std::function<std::expected<UpdateSignatureCheck, std::string>(std::string_view signature)> begin_signature_check;
  std::function<void()> request_exit;
  // The certificates the downloads are checked against instead of the system's (a private
  // update server's); nothing in the application.
  std::optional<std::string> ca_file;
  // The largest download taken in; the program's own limit in the application.
  std::uint64_t max_bytes = kMaxUpdateBytes;
};
InstallHooks install_hooks(const framework::App& app);

// The whole run; "Download already in progress" while another runs.
std::expected<void, std::string> download_and_install_update(const std::string& url, const std::string& signature,
                                                              const InstallHooks& hooks);

// Starts the installer at `path` from `verified`, its sealed copy of the checked bytes, with
// "/P", "/UPDATE", "/R"; after 500 ms still running: the update state cleared and the exit
// requested.
std::expected<void, std::string> launch_installer(const std::filesystem::path& path, const SealedInstaller& verified,
                                                  const std::function<void()>& request_exit);

// Releases the model manager (when the slot holds one and its lock is intact) and exits with 0.
void exit_app(const framework::App& app);

}  // namespace pelzan::updater

template <>
struct pelzan::json::Record<pelzan::updater::UpdateDownloadProgress> {
  using P = pelzan::updater::UpdateDownloadProgress;
  static constexpr std::string_view name = "UpdateDownloadProgress";
  static constexpr auto fields = std::make_tuple(field("downloaded", &P::downloaded),
                                                 field("totalSize", &P::total_size), field("progress", &P::progress));
};
