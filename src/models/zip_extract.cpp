#include "models/zip_extract.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <system_error>

#include "asr/gguf.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "models/zip_archive.hpp"

namespace pelzan::models {

namespace fs = std::filesystem;

namespace {

// The model's folders are the user's alone, like the rest of the data folder, and kept under
// its rule: what another account left at a folder's name is moved aside, never written through.
std::error_code private_folders(const fs::path& dir) {
  auto kept = core::keep_private_folder(dir);
  if (kept) return {};
  return std::error_code(kept.error().error != 0 ? kept.error().error : EPERM, std::generic_category());
}

// Copies the regular file `source` to `target` whole (a temporary file beside it and a rename),
// so that whatever stands at `target`, a link included, is replaced and never written through.
bool copy_regular(const fs::path& source, const fs::path& target, std::error_code& ec) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  auto written = core::write_file_atomically_with(target, [in](int out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      if (const int err = core::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); err != 0) return err;
    }
  });
  ::close(in);
  if (!written) ec = std::error_code(written.error(), std::generic_category());
  return written.has_value();
}

// A file name as text; a name that is not valid UTF-8 counts as the empty text.
std::string name_text(const fs::path& name) {
  const std::string& raw = name.native();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  return asr::utf8_lossy(bytes) == raw ? raw : std::string();
}

bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The members of a folder that could be read, in listing order.
std::expected<std::vector<fs::directory_entry>, std::error_code> list_readable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    if (ec) break;  // a member whose listing failed is left out
  }
  return entries;
}

// The contents of `source` (a folder) copied into the destination, member by member.
std::expected<void, std::string> copy_members(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read temp directory: {}", ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
    const fs::path target = destination / it->path().filename();
    if (is_real_directory(*it)) {
      auto copied = copy_dir_recursive(it->path(), target);
      if (!copied) return copied;
    } else if (!copy_regular(it->path(), target, ec)) {
      return std::unexpected(fmt::format("Failed to move file: {}", ec.message()));
    }
  }
  if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
  return {};
}

std::expected<void, std::string> write_member(const ZipArchive& zip, const ZipMember& member, const fs::path& out) {
  std::error_code ec;
  if (member.is_directory()) {
    ec = private_folders(out);
    if (ec) return std::unexpected(fmt::format("Failed to create directory {}: {}", out.string(), ec.message()));
    return {};
  }
  const fs::path parent = out.parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    ec = private_folders(parent);
    if (ec) return std::unexpected(fmt::format("Failed to create directory {}: {}", parent.string(), ec.message()));
  }
  // Never through a link, never with a stored mode.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, core::kPrivateFileMode);
  if (fd < 0) return std::unexpected(fmt::format("Failed to create file {}: {}", out.string(), std::strerror(errno)));
  auto written = zip.extract_to(member, fd);
  const bool closed = ::close(fd) == 0;
  if (!written) return std::unexpected(fmt::format("Failed to write file {}: {}", out.string(), written.error()));
  if (!closed) return std::unexpected(fmt::format("Failed to write file {}: {}", out.string(), std::strerror(errno)));
  return {};
}

}  // namespace

fs::path zip_extraction_dir(const fs::path& destination) {
  fs::path dir = destination;
  dir.replace_extension("extract_tmp");
  return dir;
}

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& destination) {
  auto zip = ZipArchive::open(archive);
  if (!zip) return std::unexpected(zip.error());

  std::error_code ec = private_folders(destination);
  if (ec) return std::unexpected(fmt::format("Failed to create directory: {}", ec.message()));

  // A leftover of an earlier failed run would mix stale (perhaps cut-short) files, or links
  // planted there, into the model's folder: it is deleted, and the extraction starts afresh.
  const fs::path temp = zip_extraction_dir(destination);
  if (fs::symlink_status(temp, ec).type() != fs::file_type::not_found) {
    fs::remove_all(temp, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));
  }
  ec = private_folders(temp);
  if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));

  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    if (!member) return std::unexpected(fmt::format("Failed to read zip entry {}: {}", i, member.error()));
    const auto relative = zip_safe_relative_path((*member)->raw_name);
    if (!relative) continue;
    auto written = write_member(*zip, **member, temp / *relative);
    if (!written) return written;
  }

  auto top = list_readable(temp);
  if (!top) return std::unexpected(fmt::format("Failed to read temp directory: {}", top.error().message()));
  fs::path source = temp;
  if (top->size() == 1 && is_real_directory(top->front())) {
    const std::string member = name_text(top->front().path().filename());
    const std::string own = name_text(destination.filename());
    if (member.find(own) != std::string::npos || own.find(member) != std::string::npos || member == "models") {
      source = top->front().path();
      fs::directory_iterator check(source, ec);
      if (ec) return std::unexpected(fmt::format("Failed to read nested directory: {}", ec.message()));
    }
  }
  auto copied = copy_members(source, destination);
  if (!copied) return copied;

  fs::remove_all(temp, ec);
  if (ec) return std::unexpected(fmt::format("Failed to clean up temp directory: {}", ec.message()));
  return {};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  ec = private_folders(target);
  if (ec) return std::unexpected(fmt::format("Failed to create directory {}: {}", target.string(), ec.message()));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read directory {}: {}", source.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
    const fs::path member_target = target / it->path().filename();
    if (is_real_directory(*it)) {
      auto copied = copy_dir_recursive(it->path(), member_target);
      if (!copied) return copied;
    } else if (!copy_regular(it->path(), member_target, ec)) {
      return std::unexpected(fmt::format("Failed to copy file {}: {}", it->path().string(), ec.message()));
    }
  }
  if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
  return {};
}

}  // namespace pelzan::models
