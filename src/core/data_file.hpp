// Opening a file of the data folders that the program appends to or writes in place (the event
// log, the program's log, markers), and reading one through a descriptor, under the one rule of
// the data folders: a regular file only, the user's own, never opened for blocking I/O.
//
//   - What is at the path is looked at before anything is opened (a link is followed: a link of
//     the user's own to the user's own file works). A FIFO, device, socket or folder is refused
//     without being opened.
//   - The open itself never blocks (O_NONBLOCK, cleared once the file is known to be regular),
//     never takes a controlling terminal and is not inherited by child processes; what was
//     opened is looked at again, so a file swapped in between is refused as well.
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
#include <string>

namespace pelzan::core {

struct DataFileFailure {
  enum class Step {
    Open,        // the file system's refusal (errno): ENOENT when nothing is there to read,
                 // EISDIR for a folder at the path
    NotRegular,  // a FIFO, device or socket at the path
    OtherOwner,  // the file belongs to another account
  };
  Step step = Step::Open;
  int error = 0;  // errno of Open
  bool link = false;   // the path itself is a link (so ENOENT may be a link that leads nowhere)
  unsigned owner = 0;  // the owner of OtherOwner's file
  // "<system text> (os error N)", "not a regular file" or "owned by another account".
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

enum class DataFileWrite {
  Append,    // writes go to the end (O_APPEND)
  Truncate,  // the file is emptied once it is known to be a regular file of the user's own
};

// Opens `path` for writing, created (kPrivateFileMode) when nothing is at the path.
std::expected<DataFile, DataFileFailure> open_data_file(const std::filesystem::path& path, DataFileWrite how);

// Opens `path` for reading under the same rule; nothing at the path answers Open with ENOENT.
std::expected<DataFile, DataFileFailure> open_data_file_for_reading(const std::filesystem::path& path);

}  // namespace pelzan::core
