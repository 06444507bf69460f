// Erasing the user's local data for an application reset: the fixed files of the user data
// and application data directories plus every "config.json.bak*" entry, removed in path order,
// stopping at the first failure.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelzan::app {

// The existing regular files to remove, sorted by path without repeats.
std::vector<std::filesystem::path> reset_candidate_files(const std::filesystem::path& user_data,
                                                         const std::filesystem::path& app_data);

// Removes one file; answers the system's error text on failure.
using RemoveFile = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
std::expected<void, std::string> remove_file_plain(const std::filesystem::path& p);

// Removes the candidates in order; at the first failure answers "<path>: <error>" and leaves
// the later files. The caller must have closed the databases first: unlinking an open file
// succeeds here and would leave the program writing to a removed file.
std::expected<std::vector<std::filesystem::path>, std::string> remove_reset_files(
    const std::filesystem::path& user_data, const std::filesystem::path& app_data,
    const RemoveFile& remove = remove_file_plain);

}  // namespace pelzan::app
