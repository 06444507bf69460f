// Downloading a speech model: the single-file download (browser-like GET, streamed into a
// temporary file beside the destination with progress events, size, HTML and SHA-256 checks,
// then a rename or the unpacking of a ZIP archive, retried with growing pauses) and the
// download commands built on it (a list of sources tried in order, a bare URL, the cancel).
//
// Events reach the front end through the emitter: download-progress, download-complete,
// download-error and download-cancelled. A download of one model id runs at most once at a
// time: its cancel token sits in the download-cancel registry of AppServices while it runs, and
// the same token cancels the HTTP transfer itself, so a cancel ends even a stalled transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/services.hpp"
#include "core/cancel.hpp"

namespace pelzan::models {

// Emits one application event with its JSON payload; an error text when it could not.
using DownloadEmitter = std::function<std::expected<void, std::string>(std::string_view event, const std::string& payload)>;

// What a download needs from outside; every member may stay empty for its default.
struct DownloadContext {
  DownloadEmitter emit;  // empty: events go nowhere
  // The pause between two attempts; empty: the calling thread sleeps that long.
  std::function<void(std::chrono::milliseconds)> pause;
  // The expected SHA-256 (hex) of a file name; empty: the built-in model catalogue.
  std::function<std::optional<std::string>(std::string_view file_name)> expected_sha256;
};

struct DownloadResult {
  bool success = false;
  std::string model_id;
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::optional<std::string> source;
  bool operator==(const DownloadResult&) const = default;
};

// {"success","modelId","path","error","source"}, absent values as null.
std::string to_json(const DownloadResult& result);

// The temporary file of a download, core::partial_download_path: the destination with its last
// extension replaced by "pelzan-download.tmp" (model-q5.gguf → model-q5.pelzan-download.tmp;
// model-q5 → the same), so that the start's clean-up knows it for the program's own. An attempt
// holds a lock (flock) on it from creating it until the model is in place or the file deleted.
std::string download_temp_path(const std::string& destination);

// Fetches `url` into the destination of `model_id` (get_model_path_from_preset) in up to
// `max_attempts` attempts, pausing attempt × 2 s after a failed one. Answers the destination,
// or the failure text ("Failed to download model {} after {} attempts: {}", or a cancellation's
// "Download cancelled by user: {}").
std::expected<std::string, std::string> download_model_file(const DownloadContext& context, const std::string& model_id,
                                                            const std::string& url, const std::optional<std::string>& source,
                                                            const core::CancelToken& cancel, std::uint32_t max_attempts);

// Commands. A failed download is a DownloadResult with success false; the command itself fails
// when the model is present but its path cannot be resolved, and, for a model not on disk, when
// it is a catalogue model this build's recognition library cannot run (refused before anything
// is registered, fetched or emitted).
std::expected<DownloadResult, std::string> download_model_with_source(const DownloadContext& context,
                                                                      const config::AppServices& services,
                                                                      const std::string& model_id,
                                                                      const std::vector<config::DownloadSourceInfo>& sources,
                                                                      const std::optional<std::string>& preferred_source,
                                                                      std::optional<bool> prefer_china);
std::expected<DownloadResult, std::string> download_model_from_url(const DownloadContext& context,
                                                                   const config::AppServices& services,
                                                                   const std::string& model_id, const std::string& url,
                                                                   const std::optional<std::string>& backend);
// True when a download of `model_id` was registered (its cancel is now raised).
bool cancel_model_download(const config::AppServices& services, const std::string& model_id);

}  // namespace pelzan::models
