// Writing a file whole: a temporary file beside it, flushed to disk, then renamed over the old
// one, so a crash or a full disk never leaves a half-written file and the old file survives
// every failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pelzan::core {

struct WriteFileOptions {
  // The new file's permission bits; when absent, the old file's are kept (0644 for a new file).
  std::optional<unsigned> mode;
  // A fixed name for the temporary file (replaced if present); a unique name beside the file
  // when absent.
  std::optional<std::filesystem::path> temp_path;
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

// Answers the failed step and its errno. The temporary file is removed on every failure.
// After the rename the folder is flushed too, so that the new name survives a crash.
std::expected<void, WriteFailure> write_file_atomically_steps(const std::filesystem::path& path, std::string_view data,
                                                              WriteFileOptions options = {});

// Answers the errno of the failed step.
std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options = {});

}  // namespace pelzan::core
