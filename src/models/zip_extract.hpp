// Unpacking a downloaded ZIP archive into a model's folder: the members are written into a
// temporary extraction folder beside the destination, a single top-level folder that only wraps
// the model is flattened away, the contents are copied into the destination (merged: files of
// other names stay, same-named files are replaced) and the temporary folder is deleted.
//
// Members with unsafe names are skipped; every member is written as a plain file (mode 0644,
// never a link, no stored owner or mode), so nothing lands outside the extraction folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelzan::models {

// "<destination with its last extension replaced>.extract_tmp", beside the destination.
std::filesystem::path zip_extraction_dir(const std::filesystem::path& destination);

// Extracts `archive` into `destination` (created when missing). A leftover extraction folder
// of an earlier run is deleted first. The first failure ends the extraction and is answered
// ("Failed to read zip entry {index}: {}", "Failed to write file {path}: {}", ...); the
// extraction folder then stays for inspection. The archive itself is not touched.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Copies the tree `source` into `target` (created with its ancestors), replacing same-named
// files and merging folders.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace pelzan::models
