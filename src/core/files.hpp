// Writing a file whole: a temporary file beside it, flushed to disk, then renamed over the old
// one, so a crash or a full disk never leaves a half-written file and the old file survives
// every failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::core {

// A person's data is theirs alone: every file the program writes is 0600 and every folder it
// makes for it 0700, whatever the umask, unless the user asked for the file elsewhere (an
// export), where the user's umask holds.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// The most a new file the user asked for elsewhere (an export) may allow: the user's umask takes
// from it, and no other account may ever write it, whatever the umask.
inline constexpr unsigned kExportFileMode = 0644;

struct WriteFileOptions {
  // The new file's permission bits; when absent, kPrivateFileMode (or what follow_umask says).
  std::optional<unsigned> mode;
  // The temporary file's name, for a caller that makes a unique one of its own: a name beside
  // the file (in its folder; any other fails the write with EINVAL). It is always created new
  // (exclusively, a link at its name not followed), so a file already there fails the write with
  // EEXIST and is left alone. When absent: write_temp_template's name beside the file, made
  // unique to this write.
  std::optional<std::filesystem::path> temp_path;
  // A file the user asked for outside the data folders (an export): when no mode is given, an
  // existing file of the user's own keeps its bits and a new one gets kExportFileMode less the
  // umask. Its folder too is never one reached through a link another account made.
  bool follow_umask = false;
  // The file's folder is made on demand: when it is missing, it is made with its parents
  // (make_private_folders), and a folder that cannot be made fails the write at CreateTemp with
  // the errno of its making, so that the cause told is the system's own (a read-only file
  // system, no permission) rather than the missing folder.
  bool make_folder = false;
};

// The step of a write that failed, with its errno.
enum class WriteStep {
  CreateTemp,  // opening (or creating, or emptying) the temporary file, or setting its mode
  Write,       // writing the data
  Sync,        // flushing the temporary file's data and metadata to the disk
  Rename,      // renaming it over the file
  SyncFolder,  // flushing the folder after the rename (the new file is in place then)
};
struct WriteFailure {
  WriteStep step;
  int code;  // errno
};

// Answers the failed step and its errno. The file's folder is opened once, its path walked name by
// name without following a link another account made (as core::foreign_link_on_the_way rules; the
// user's own links are followed), and the temporary file is made, renamed and removed relative to
// that descriptor: a folder swapped at the path meanwhile gets nothing, and the temporary file is
// removed on every failure from the folder it was made in. A folder reached through such a link
// is not written in: CreateTemp with EPERM, nothing made. Nor, for a person's data (all but
// follow_umask's exports), is a folder that is not the user's own or that another account can
// write (writable by its group or others, but for a sticky folder).
// After the rename the folder is flushed too, so that the new name survives a crash.
std::expected<void, WriteFailure> write_file_atomically_steps(const std::filesystem::path& path, std::string_view data,
                                                              WriteFileOptions options = {});

// Tests: a hook called before each step of every write of this process, once the folder has been
// opened and checked, with the step about to run; it may change the folder under the write (a
// swap between the check and the use) and answers 0 to go on, or an errno that fails the step as
// the system would. An empty hook removes it.
using WriteStepHook = std::function<int(WriteStep next)>;
void set_write_step_hook(WriteStepHook hook);

// Answers the errno of the failed step.
std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options = {});

// The same with the content written by `fill` onto the open temporary file (for content that
// is copied rather than held in memory); `fill` answers 0 or the errno of its failure.
std::expected<void, int> write_file_atomically_with(const std::filesystem::path& path,
                                                    const std::function<int(int fd)>& fill,
                                                    WriteFileOptions options = {});

// The names of the program's own temporary files carry a fixed marker, so that what a crash
// left can be told apart exactly from a user's files of similar names (".config.json.backup",
// "notes.tmp", "NAME.mine"), and nothing else is ever taken for it:
// - a write of NAME without temp_path: "." + NAME + ".pelzan-write-" and six letters or digits
//   (mkstemp's), beside NAME;
// - a model download to NAME.EXT: "NAME.pelzan-download.tmp" beside it, locked (flock) by the
//   download for as long as it writes there.
inline constexpr std::string_view kWriteTempMarker = ".pelzan-write-";
inline constexpr std::string_view kPartialDownloadSuffix = ".pelzan-download.tmp";

// The mkstemp template of a write of `path`: "." + NAME + ".pelzan-write-XXXXXX" beside it.
std::string write_temp_template(const std::filesystem::path& path);
// Whether `name` is a name that write_temp_template of the file `file_name` makes.
bool is_write_temp_name(std::string_view name, std::string_view file_name);

// The partial file of a download to `destination`: its last extension (if any) replaced by
// kPartialDownloadSuffix (model-q5.gguf and model-q5 give model-q5.pelzan-download.tmp).
std::filesystem::path partial_download_path(const std::filesystem::path& destination);
// Whether `name` is a name that partial_download_path makes.
bool is_partial_download_name(std::string_view name);

// Removes from `dir` (not its sub-folders) the regular files that interrupted writes left:
// those for which `is_leftover` answers true, whose last change is older than `before` and on
// which no process holds a lock (flock; a download holds one on its partial file). Links,
// folders, files of other accounts, newer and locked files are left alone, and so is everything
// a failure stops. Only a folder of the user's own reached through no link another account made
// is looked into (the user's own link to it is followed), and what is in it is looked at and
// removed relative to the folder opened, so nothing outside it is ever deleted. Answers the
// paths removed.
std::vector<std::filesystem::path> remove_write_leftovers(const std::filesystem::path& dir,
                                                          const std::function<bool(std::string_view name)>& is_leftover,
                                                          std::filesystem::file_time_type before);

// Creates `dir` with every missing parent, each new level with kPrivateFolderMode whatever the
// umask; folders that exist already are left as they are. 0 or the errno (ENOTDIR when a file
// is in the way).
int make_private_folders(const std::filesystem::path& dir);

// A folder outside the data folders that the program keeps files of the user's in (the desktop's
// entries, its lists, in $XDG_CONFIG_HOME and $XDG_DATA_HOME): walked to name by name from the
// root, each missing level made kPrivateFolderMode whatever the umask. Nothing is made or used
// when a folder on the way is open to another account: every folder above it must be the user's
// own or root's and writable by no one else (writable by its group or others only when sticky,
// as /tmp), the folder itself the user's own and writable by no one else, and every link on the
// way the user's own (root's too for one leading to a folder further up). A refusal is told once
// per run and folder through the unusable-folder hook (core::tell_refused_folder), as for the data
// folders. 0, EPERM for such a folder or link, or the errno of the failed step.
int make_own_folder(const std::filesystem::path& dir);

// Removes the file `path` from its folder, opened as the writer opens it (the user's own, reached
// through no link another account made, writable by no one else): 0, EPERM for such a folder, or
// the errno (ENOENT when nothing is there).
int remove_own_file(const std::filesystem::path& path);

// Whether a failed write or creation was refused by the state of the file system (read-only, no
// permission, full), rather than by what is at the path.
bool refused_by_file_system(int err);

// Creates the file `path` empty with kPrivateFileMode when nothing is at the path (for files
// that a library creates with its own mode, such as a database: it keeps the mode it finds).
// Anything at the path, links included, is left alone. The file is made in its folder opened by
// open_own_folder, so a folder of another account or a link another account made on the way
// makes nothing and answers EPERM. 0, or the errno of the failed creation.
int create_private_file(const std::filesystem::path& path);

// The process's umask, read without changing it.
unsigned current_umask();

// Takes the group and other bits away from `root` and everything below it: folders and regular
// files of the user's own only (another account's are neither changed nor looked into), links never
// followed, nothing else changed. Answers what was narrowed, and the
// links met on the way that another account made (whatever they lead to) or that lead to a
// regular file of another account (but for those a store already moved aside under a damaged
// name).
struct Narrowed {
  std::size_t folders = 0;
  std::size_t files = 0;
  std::vector<std::filesystem::path> failed;         // what could not be narrowed
  std::vector<std::filesystem::path> foreign_links;  // left as they are
};
Narrowed narrow_to_owner(const std::filesystem::path& root);

// Flushes the entries of folder `dir` (a rename or a new name in it) to disk: 0 or the errno.
// A file system that cannot flush a folder (EINVAL, EROFS) counts as done.
int sync_folder(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, retrying interrupted writes; 0 or the errno (EIO for a write
// that accepts nothing).
int write_all(int fd, std::string_view data);

// Reading a file a user or a page named: it must be a regular file once links are followed
// (a folder, a FIFO or a device is refused before anything is read, and opening never blocks),
// and with `limit` the read stops one byte past it whatever size the system reports.
struct ReadFileFailure {
  enum class Step { Open, NotRegular, TooLarge, Read };
  Step step = Step::Open;
  int error = 0;  // errno of Open and Read
  // "<system text> (os error N)", "not a regular file" or "larger than the limit".
  std::string text() const;
};
std::expected<std::string, ReadFileFailure> read_regular_file(const std::filesystem::path& path,
                                                              std::optional<std::uintmax_t> limit = std::nullopt);

// The rest of the open file `fd` (from its offset), `expected` bytes reserved: with `limit` the
// read stops one byte past it and answers TooLarge. Read failures answer Read with their errno.
std::expected<std::string, ReadFileFailure> read_open_file(int fd, std::uintmax_t expected,
                                                           std::optional<std::uintmax_t> limit = std::nullopt);

}  // namespace pelzan::core
