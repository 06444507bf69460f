// Writing a file whole: a temporary file beside it, flushed to disk, then renamed over the old
// one, so a crash or a full disk never leaves a half-written file and the old file survives
// every failure.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace pelzan::core {

struct WriteFileOptions {
  // The new file's permission bits; when absent, the old file's are kept (0644 for a new file).
  std::optional<unsigned> mode;
  // A fixed name for the temporary file (replaced if present); a unique name beside the file
  // when absent.
  std::optional<std::filesystem::path> temp_path;
  // With temp_path: the temporary file must be new (O_EXCL) and is never reached through a
  // link (O_NOFOLLOW); an existing one fails with EEXIST and is left alone.
  bool exclusive = false;
};

// Answers the errno of the failed step.
std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                               WriteFileOptions options = {});

// The same with the content written by `fill` onto the open temporary file (for content that
// is copied rather than held in memory); `fill` answers 0 or the errno of its failure.
std::expected<void, int> write_file_atomically_with(const std::filesystem::path& path,
                                                    const std::function<int(int fd)>& fill,
                                                    WriteFileOptions options = {});

// Writes all of `data` to `fd`, retrying interrupted writes; 0 or the errno.
int write_all(int fd, std::string_view data);

}  // namespace pelzan::core
