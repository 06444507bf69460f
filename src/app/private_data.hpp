// A person's data is theirs alone: a start takes away what group and others may do in the two
// data folders (the local data folder and the application data folder), so that the folders
// and files of an earlier version that were made open become the user's alone. Only folders and
// regular files there are changed, only their group and other bits, and links are not followed.
#pragma once

#include <cstddef>

namespace pelzan::app {

struct NarrowedData {
  std::size_t folders = 0;
  std::size_t files = 0;
  std::size_t failed = 0;
};

// The folders the program keeps inside the data folders ("tmp", "models", "crash_reports",
// "logs", the recorder's and its audio, the pages' data), each one that has anything at its path
// looked at under core::keep_private_folder (what is not a folder of the user's goes aside, with
// a warning, and a private folder takes its place), then the models folder's model files and
// partial downloads under the models folder's rule (asr::set_aside_foreign_models). Run by the primary before the clean-up
// and the narrowing, so that neither ever goes through what another account left there.
void keep_data_folders();

// Narrows both data folders (those that exist; nothing is created) and logs once what it
// narrowed and what it could not.
NarrowedData narrow_data_folders();

}  // namespace pelzan::app
