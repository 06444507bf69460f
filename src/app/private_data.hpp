// A person's data is theirs alone: a start takes away what group and others may do in the two
// data folders (the local data folder and the application data folder), so that the folders
// and files of an earlier version that were made open become the user's alone. Only folders and
// regular files there are changed, only their group and other bits, and links are not followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// What a folder of the data that cannot be used keeps from working: `key` names it for the
// main window's page ("tmp", "crashReports", "userData" for the data folder itself, "appData"
// for the application data folder, … "autostart" for the autostart folder and "urlScheme" for
// the folders of the URL-scheme handler's entry and of mimeapps.list, outside the data folders,
// "other"),
// `what` for the log ("no crash report is written").
struct UnusableFolderKind {
  std::string_view key;
  std::string_view what;
};
UnusableFolderKind unusable_folder_kind(const std::filesystem::path& dir);

// Installs, first thing at start, the hook that core::keep_private_folder tells of each folder of
// the data it refuses (once per run and folder): the log line names what does not work because
// of it, and a notice for the main window waits ("data-folder-unusable" {path, error, what}, the
// path being what stands in the way: the folder, or the link further up that keeps it and others
// from use, told once) until the window listens. The teller (set once the window exists) sends what waits; take_unusable_folder_notice
// answers the next waiting payload (JSON text) and clears it.
void install_unusable_folder_notices();
void set_unusable_folder_teller(std::function<void()> tell);
std::optional<std::string> take_unusable_folder_notice();

// Narrows both data folders (those that exist; nothing is created) and logs once what it
// narrowed and what it could not.
NarrowedData narrow_data_folders();

}  // namespace pelzan::app
