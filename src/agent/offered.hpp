// The folders this program has offered to the agent page since it started (the folders of
// resolved intents and their options, the session and repository folders of the status). The
// dispatch starts a tool only in one of them: a page must not choose where a tool runs.
// Folders are compared after resolving links, "." and ".." (std::filesystem::weakly_canonical).
#pragma once

#include <string_view>

namespace pelzan::agent {

void offer_folder(std::string_view path);
bool folder_offered(std::string_view path);
void reset_offered_folders_for_tests();

}  // namespace pelzan::agent
