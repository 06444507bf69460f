// What interrupted writes of the program's own stores and interrupted model downloads left
// behind: a write goes through a temporary file beside the store and a rename, a download
// through a partial file beside the model, and a crash or a kill in between leaves that file.
// A start removes those of earlier runs, by the exact names the program gives them
// (core/files.hpp), and nothing else.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace pelzan::app {

// Whether `name`, found in the folder of a store, is a temporary file of a write of one of the
// program's own stores there: the shared writer's ".NAME.pelzan-write-XXXXXX"
// (core::is_write_temp_name) or the memory store's "pelzan-memory.<uuid>.tmp". `user_data`
// chooses the stores of the user data directory (and its "tmp"), otherwise those of the
// application data directory. The names of earlier versions (".NAME.XXXXXX", "NAME.tmp") are
// not known: a user's files can have them.
bool is_store_write_leftover(std::string_view name, bool user_data);

// Removes, in the user data directory, its "tmp" folder and the application data directory,
// the regular files that is_store_write_leftover names, and in the user data directory's
// "models" the partial downloads (core::is_partial_download_name) that no download holds
// locked; only files last changed before `before` (the start). Nothing is created; a folder
// that is missing is skipped. Logs one line per file removed and answers their paths.
std::vector<std::filesystem::path> remove_store_write_leftovers(std::filesystem::file_time_type before);
// The same with the time of the call as the start.
std::vector<std::filesystem::path> remove_store_write_leftovers();

}  // namespace pelzan::app
