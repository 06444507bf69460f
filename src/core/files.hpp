// Writing a file whole: a temporary file beside it, flushed to disk, then renamed over the old
// one and the folder flushed too, so a crash, a power loss or a full disk never leaves a
// half-written or empty file and the old file survives every failure.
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
  // With temp_path: the temporary file must be new (created exclusively, a link at its name not
  // followed); a file already there fails the write and is left alone.
  bool exclusive_temp = false;
};

// Answers the errno of the failed step.
std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options = {});

}  // namespace pelzan::core
