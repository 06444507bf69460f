// The file steps shared by the connector files: read a whole file as a record (telling a
// missing file from a damaged one), move a damaged file aside before it is written over, and
// write a file whole through a temporary file and a rename. Internal to the module.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/store_file.hpp"

namespace pelzan::connectors::detail {

template <class T>
struct Loaded {
  T value{};
  bool damaged = false;  // the file is there but did not read: set it aside before a write
  std::string error;
};

// The whole file read through `reader`; a missing file gives T{}.
template <class T, class Reader>
Loaded<T> load_file(const std::filesystem::path& path, Reader&& reader) {
  Loaded<T> out;
  auto bytes = core::read_store_file(path);
  if (!bytes) {
    out.damaged = true;
    out.error = bytes.error();
    return out;
  }
  if (!*bytes) return out;
  std::expected<T, std::string> parsed = reader(std::string_view(**bytes));
  if (!parsed) {
    out.damaged = true;
    out.error = parsed.error();
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

// Moves a damaged file aside (logged); the error when it cannot be moved, so that the caller
// does not write over it.
std::expected<void, std::string> set_aside_if_damaged(const std::filesystem::path& path, bool damaged,
                                                      const std::string& error, const core::Clock& clock);

// Writes `text` whole: temporary file, flush, rename; with `make_folder`, a missing folder is
// made first (the reason of a folder that cannot be made is the one told). "<reason> (os error
// N)" on failure.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view text,
                                             std::optional<unsigned> mode, bool make_folder = false);

std::string os_error_text(int err);

}  // namespace pelzan::connectors::detail
