// Where Pelzan keeps its files: the per-user data directories, the guarded join of a
// relative path under the user data directory, the lookup of resources delivered with the
// program, the application data directory and random identifiers.
//
// Every directory operation touches the file system on each call and keeps no state; the
// error texts are meant to be passed on unchanged (they become command errors).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::core {
enum class KeptFolderRole;  // core/store_file.hpp
}

namespace pelzan::config {

using Path = std::filesystem::path;

// The reverse-domain identifier of the application; the application data directory is named
// after it.
inline constexpr std::string_view kAppIdentifier = "com.pelzan.desktop";

// The per-user local data folder: $XDG_DATA_HOME (when set to an absolute path), else
// $HOME/.local/share. Fails with "无法获取 Local 数据目录" when neither is known.
std::expected<Path, std::string> system_local_data_folder();

// system_local_data_folder() + "pelzan". Nothing is created.
std::expected<Path, std::string> local_data_dir();
// local_data_dir() + "User Data", created with its parents when missing (each new folder the
// user's alone, 0700). A folder that the file system refuses to make (read-only, no permission,
// full) is still answered: what would be written there answers that error itself. A folder that
// cannot be made for another reason (a file in the way further up) fails with "创建目录失败: ".
// The "pelzan" folder and "User Data" are each looked at on every call under the rule of the
// folders the program keeps (keep_data_folder, as data folders): another account's link or
// folder, or a file at either goes aside and a private folder takes its place; what cannot be
// moved, the user's own link to nowhere, or a folder the program may not open, fails with its
// cause, and nothing is made there.
std::expected<Path, std::string> user_data_dir();
// The fixed sub-folders of the user data directory, each created when missing, as above, and
// each looked at on every call under the rule of the folders the program keeps
// (core::keep_private_folder): what is not a folder of the user's is moved aside and a private
// folder made in its place; what cannot be moved fails with its cause, and is never answered.
std::expected<Path, std::string> models_dir();
std::expected<Path, std::string> tmp_dir();
std::expected<Path, std::string> logs_dir();
std::expected<Path, std::string> crash_reports_dir();

// A folder the program keeps inside its data folders, under core::keep_private_folder: nothing
// when it may be used (or the file system refuses to make it: what is written there answers that
// error itself), else the cause ("创建目录失败: " and the system's text, or what stands there).
std::expected<void, std::string> keep_data_folder(const Path& dir);
std::expected<void, std::string> keep_data_folder(const Path& dir, core::KeptFolderRole role);

// Succeeds when anything (even a file) exists at `dir`; otherwise creates it with its
// parents, each 0700. Fails with "创建目录失败: " and the system's text.
std::expected<void, std::string> ensure_dir(const Path& dir);

// user_data_dir() joined with `relative`. Refuses absolute texts ("不允许使用绝对路径") and any
// text containing ".." ("路径不允许包含父目录引用"). Neither checks nor creates the target.
std::expected<Path, std::string> user_data_subpath(std::string_view relative);

// The places a resource delivered with the program may be, in search order: `relative`
// against the working directory, local_data_dir() + "Application" + `relative`, the
// executable's folder + `relative` (where the build puts every resource), and
// <the executable's folder>/../share/pelzan + `relative` (an installed program: /usr/bin/pelzan
// with /usr/share/pelzan/resources).
std::vector<Path> resource_candidates(std::string_view relative);

// The first existing of resource_candidates(`relative`). When none exists, the path under
// "Application"; when the local data folder is unknown too, "Resource not found: " + `relative`.
std::expected<Path, std::string> resolve_resource_path(std::string_view relative);

// Every candidate of the resource "resources/models" that is an existing directory, in search
// order, each folder once. A folder that exists does not hide the later ones: the working
// directory may hold a "resources/models" with some of the delivered models only.
std::vector<Path> resource_models_dirs();

// The first file `file_name` in resource_models_dirs().
std::optional<Path> find_resource_model(std::string_view file_name);

// The folder that holds the running executable, when the kernel tells it.
std::optional<Path> executable_dir();

// The application data directory.
//
// Start-up installs the application's path resolver once (install_app_data_resolver), then
// resolves, creates and caches the directory once (init_app_data_dir). app_data_dir answers
// the cached path; before it is cached it asks the installed resolver on every call (neither
// creating nor caching); before a resolver is installed it fails with
// "app data dir not initialised".
using AppDataResolver = std::function<std::expected<Path, std::string>()>;

// The framework's resolver on this platform: system_local_data_folder() + kAppIdentifier.
std::expected<Path, std::string> default_app_data_location();

// Installs the resolver; the first installation wins, later calls are ignored and answer false.
bool install_app_data_resolver(AppDataResolver resolver);
// Resolves through the installed resolver (installing default_app_data_location when none is
// installed yet), creates the directory and caches it. The first successful call fixes the
// path; later calls answer the cached path. The directory is kept like the folders of the data
// (core::keep_private_folder): what is not a folder of the user's goes aside for a new one, and
// what cannot be moved, or a way through another account's link, fails with its cause.
std::expected<Path, std::string> init_app_data_dir();
std::expected<Path, std::string> app_data_dir();

// A random version-4 UUID in its 36-character lower-case text form.
std::string new_uuid();

// For tests: forgets the installed resolver and the cached application data directory.
void reset_app_data_dir_for_tests();

}  // namespace pelzan::config
