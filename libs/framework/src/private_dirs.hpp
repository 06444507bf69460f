// Folders that are this user's alone, for the sockets and files that another account must
// neither reach nor plant: the session's runtime folder where it is fit for that, else folders
// the program makes itself, never a name in a shared folder that another account could take
// first.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelzan::framework::detail {

// $XDG_RUNTIME_DIR when it is fit for private files: an absolute path to a folder (a link to
// one is followed: the variable is the user's own setting) that belongs to this user and gives
// nothing to group or others (0700, as the XDG base directory rules ask of it). Otherwise why
// not, as a clause: "XDG_RUNTIME_DIR is not set", "XDG_RUNTIME_DIR /run/x is open to other
// users (mode 0755)", …
std::expected<std::filesystem::path, std::string> usable_runtime_dir();

// Makes `dir` (with its missing parents, each new level 0700) unless it is there, then makes
// sure that it is this user's alone: a folder of this user that is open to others is narrowed
// to 0700; a link, a file or a folder of another account is refused.
std::expected<std::filesystem::path, std::string> ensure_private_folder(const std::filesystem::path& dir);

// Whether `dir` itself (a link is not followed) is a folder of this user with mode 0700.
bool is_private_folder(const std::filesystem::path& dir);

// A new folder "<base>/<prefix>XXXXXX" made by mkdtemp: 0700, with a name nobody can take
// first (mkdtemp tries other names while one is taken).
std::expected<std::filesystem::path, std::string> make_unique_private_folder(const std::filesystem::path& base,
                                                                             std::string_view prefix);

}  // namespace pelzan::framework::detail
