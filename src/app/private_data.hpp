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

// Narrows both data folders (those that exist; nothing is created) and logs once what it
// narrowed and what it could not.
NarrowedData narrow_data_folders();

}  // namespace pelzan::app
