// What interrupted writes of the program's own stores left behind: a write goes through a
// temporary file beside the store and a rename, and a crash or a kill between the two leaves
// the temporary file. A start removes those of earlier runs, and nothing else.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace pelzan::app {

// Whether `name`, found in the folder of a store, is a temporary file of a write of one of the
// program's own stores there: ".NAME.XXXXXX" of the shared writer, "pelzan-memory.<uuid>.tmp"
// of the memory store, or "NAME.tmp" of the fixed names earlier versions used. `user_data`
// chooses the stores of the user data directory (and its "tmp"), otherwise those of the
// application data directory.
bool is_store_write_leftover(std::string_view name, bool user_data);

// Removes, in the user data directory, its "tmp" folder and the application data directory,
// the regular files that is_store_write_leftover names and that were last changed before
// `before` (the start). Nothing is created; a folder that is missing is skipped. Logs one line
// per file removed and answers their paths.
std::vector<std::filesystem::path> remove_store_write_leftovers(std::filesystem::file_time_type before);
// The same with the time of the call as the start.
std::vector<std::filesystem::path> remove_store_write_leftovers();

}  // namespace pelzan::app
