// Which file-system paths a page may hand to a command that reads, writes or deletes there.
//
// A page cannot be trusted with arbitrary paths: a command that writes where the page says
// could overwrite any file of the user. So each such command (the `paths` rules of
// commands.json) accepts only
//   - chosen: a path the user picked in a file dialog of this session (the dialog plugin,
//     wrapped by remembering_dialogs, reports every answer here), or
//   - own: a path inside the program's own folders, or a file the program itself handed out
//     in this session (the re-speak clips),
// or either, as its rule says. Paths are compared after resolving links and "." / ".."
// (std::filesystem::weakly_canonical), so a link or a ".." cannot lead out of a granted place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/table_types.hpp"

namespace pelzan::framework {
class Dialogs;
}

namespace pelzan::dispatch {

class PathGrants {
 public:
  using Path = std::filesystem::path;
  using Roots = std::function<std::vector<Path>()>;

  // `own_roots` lists the program's own folders, asked at every check (they follow
  // XDG_DATA_HOME); empty: default_own_roots.
  explicit PathGrants(Roots own_roots = {});

  // The user chose `path` (a file or a folder) in a dialog.
  void grant_chosen(const Path& path);
  // The program made the file at `path` and told a page its name.
  void grant_issued(const Path& path);

  // Nothing when `path` may be used under `allow`; otherwise the reason, a sentence without
  // the path. Chosen paths match exactly (a file inside a chosen folder is not chosen).
  std::expected<void, std::string> check(std::string_view path, table::PathAllow allow) const;

 private:
  bool is_chosen(const Path& canonical) const;
  bool is_own(const Path& canonical) const;

  Roots own_roots_;
  mutable std::mutex mutex_;
  std::set<Path> chosen_;
  std::set<Path> issued_;
};

// The local data folder (…/pelzan: user data, resources) and the application data directory.
std::vector<std::filesystem::path> default_own_roots();

// The dialog plugin with every answer of an open or save dialog (the page's and the native
// side's) granted as chosen. Register it in place of the plain dialog plugin.
std::shared_ptr<framework::Dialogs> remembering_dialogs(std::shared_ptr<framework::Dialogs> inner,
                                                        std::shared_ptr<PathGrants> grants);

}  // namespace pelzan::dispatch
