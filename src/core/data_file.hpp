// Opening a file of the data folders that the program appends to or writes in place (the event
// log, the program's log, markers), and reading one through a descriptor, under the one rule of
// the data folders: a regular file only, the user's own, never opened for blocking I/O.
//
//   - What is at the path is looked at before anything is opened. A link is followed only when
//     both the link itself and what it leads to are the user's own (a link of the user's own to
//     the user's own file works); a link another account made is refused wherever it is on the
//     way, at the path or as a folder of it, whatever it leads to (the system's own links, made
//     by root, may lead to the folders). A FIFO, device, socket or folder is refused without
//     being opened.
//   - The open itself never blocks (O_NONBLOCK, cleared once the file is known to be regular),
//     never takes a controlling terminal and is not inherited by child processes; what was
//     opened is looked at again, and so is the way to it (the path must still lead, through
//     links of the user's own only, to the very file opened), so a file or a link swapped in
//     between is refused as well; a path that was no link is opened without following one.
//   - A file owned by another account (at the path or at the end of a link) is refused.
//   - A new file is made kPrivateFileMode whatever the umask; it is created exclusively, so that
//     nothing that appears at the path meanwhile is followed.
//
// Whole-file reads of store files go through read_store_file (store_file.hpp); this is for the
// readers that keep an offset into a growing file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::core {

struct DataFileFailure {
  enum class Step {
    Open,        // the file system's refusal (errno): ENOENT when nothing is there to read,
                 // EISDIR for a folder at the path
    NotRegular,  // a FIFO, device or socket at the path
    OtherOwner,  // the file belongs to another account, or a link on the way to it was made by
                 // another account (made_by_other)
  };
  Step step = Step::Open;
  int error = 0;  // errno of Open
  bool link = false;   // the path itself is a link (so ENOENT may be a link that leads nowhere)
  unsigned owner = 0;  // the owner of OtherOwner's file, or of the link another account made
  bool made_by_other = false;          // OtherOwner: a link another account made
  std::filesystem::path foreign_link;  // that link when it is not the path itself (a folder on the
                                       // way, or a link further along the chain); empty: the path
  // "<system text> (os error N)", "not a regular file", "owned by another account", "a link made
  // by another account" (at the path) or "a link made by another account on the way: LINK".
  std::string text() const;
};

// An open data file; closes its descriptor when it goes.
class DataFile {
 public:
  DataFile() = default;
  DataFile(int fd, std::uintmax_t size) : fd_(fd), size_(size) {}
  DataFile(DataFile&& other) noexcept;
  DataFile& operator=(DataFile&& other) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();

  int fd() const { return fd_; }
  // The size when it was opened (0 for a new or emptied file).
  std::uintmax_t size() const { return size_; }
  // Hands the descriptor over (the caller closes it).
  int release();

 private:
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// The cause told for a link another account made.
inline constexpr std::string_view kLinkMadeByOther = "a link made by another account";

enum class DataFileWrite {
  Append,    // writes go to the end (O_APPEND)
  Truncate,  // the file is emptied once it is known to be a regular file of the user's own
};

// The first link on the way to `path` that another account made (its owner, by lstat, is not
// the process's effective user): the path walked name by name as the system would, every link
// met followed. A link that leads to the file itself (at the path, or at the end of the chain of
// links it starts) must be the user's own; one that leads to a folder on the way the user's or
// root's (the system's own links). Nothing when there is none, or when the way ends before the
// file (the open tells what is missing). `at_path`: the link is the path itself.
struct ForeignLink {
  std::filesystem::path link;
  unsigned owner = 0;
  bool at_path = false;
};
std::optional<ForeignLink> foreign_link_on_the_way(const std::filesystem::path& path);

// Opens the folder `dir` for making and opening files in it by name (openat): only a folder of
// the user's own, reached through no link another account made (foreign_link_on_the_way; the
// user's own link to it is followed), and looked at again once opened (the path must still lead
// to the very folder opened). Answers the descriptor (O_DIRECTORY, close-on-exec; the caller
// closes it), or the errno: EPERM for another account's folder or link, ENOTDIR for what is no
// folder, the system's own otherwise.
std::expected<int, int> open_own_folder(const std::filesystem::path& dir);

// Opens `path` for writing, created (kPrivateFileMode) when nothing is at the path.
std::expected<DataFile, DataFileFailure> open_data_file(const std::filesystem::path& path, DataFileWrite how);

// Opens a file the user asked for outside the data folders (an export) for writing, emptied,
// under the same rule: nothing is written through a link another account made (at the path or
// on the way), a link of the user's own to another account's file, another account's file, or
// anything but a regular file; the user's own link to the user's own file is written through.
// A new file follows the user's umask (kExportFileMode less it: never writable by another
// account).
std::expected<DataFile, DataFileFailure> open_export_file(const std::filesystem::path& path);

// Opens `path` for reading under the same rule; nothing at the path answers Open with ENOENT.
std::expected<DataFile, DataFileFailure> open_data_file_for_reading(const std::filesystem::path& path);

}  // namespace pelzan::core
