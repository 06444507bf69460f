// Exporting a recording to a file the user chose: a standalone HTML page with the summary and
// the transcript, the transcript as text, or a copy of the audio. Errors:
// "RECORDER_BAD_EXPORT", "RECORDER_NOT_FOUND", "RECORDER_EXPORT_FAILED", the store's texts and,
// for a folder that cannot be resolved, the system's message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "recorder/records.hpp"

namespace pelzan::recorder {

// The command: checks, the save dialog over `window`, then the job on a blocking worker.
std::expected<void, std::string> recorder_export(const framework::Window& window, const std::string& id,
                                                 const std::string& format);

// "recording-%Y-%m-%dT%H-%M-%S.<format>" of the start time in UTC; nothing outside the years
// 1 to 9999.
std::optional<std::string> export_file_name(std::int64_t started_at, std::string_view format);

// Checks the destination and writes the file; blocking.
std::expected<void, std::string> export_recording_job(const std::string& id, const std::string& destination,
                                                      const std::string& format);

// Writes the content of `format` to `final_path` through a new temporary file beside it;
// answers the errno of the failed step.
std::expected<void, int> write_recording_export(const std::filesystem::path& final_path, const Record& record,
                                                std::string_view format, const std::filesystem::path& audio_path);

std::string html_escape(std::string_view text);
std::string recording_export_html(const Record& record);

}  // namespace pelzan::recorder
