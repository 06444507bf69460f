// The ZIP reader of model downloads: the bytes are a downloaded archive. Every member is taken as
// the extraction takes it (the entry, its safe path, its contents). Checked besides "no crash":
// every error has its text, without a line end; a safe path stays below the extraction folder;
// a member that extracts wrote exactly its stored size; no decoder takes more memory than its
// limit, whatever a member's header announces.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/zip_archive.hpp"

namespace {

namespace models = pelzan::models;

// Members are decoded into memory: a larger stored size is read no further than its entry.
constexpr std::uint64_t kMaxDecoded = 64ull * 1024 * 1024;
// The decoders' memory limit, below the fuzzer's largest single allocation (scripts/fuzz): a
// member announcing more must be refused, not allocated.
constexpr std::uint64_t kDecoderMemory = 16ull * 1024 * 1024;

void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz zip_archive: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error(std::string_view text) {
  if (text.empty()) fail("an error without its text", "");
  if (text.back() == '\n' || text.back() == '\r') fail("an error text with a line end", text);
}

void check_path(const models::ZipMember& m) {
  auto rel = models::zip_safe_relative_path(m.raw_name);
  if (!rel) return;
  if (m.raw_name.empty() || m.raw_name.find('\0') != std::string::npos) fail("an empty or NUL name taken", m.raw_name);
  if (rel->is_absolute() || rel->has_root_name() || rel->has_root_directory()) fail("a rooted path", m.raw_name);
  const std::filesystem::path normal = rel->lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") fail("a path above the folder", m.raw_name);
}

// An anonymous file holding `size` bytes of `data`, or -1.
int memory_file(const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < size;) {
    const ssize_t put = ::write(fd, data + at, size - at);
    if (put <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<std::size_t>(put);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int in = memory_file("archive", data, size);
  if (in < 0) return 0;
  auto zip = models::ZipArchive::open("/proc/self/fd/" + std::to_string(in));
  ::close(in);
  if (!zip) {
    check_error(zip.error());
    return 0;
  }
  const int out = memory_file("member", nullptr, 0);
  if (out < 0) return 0;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    if (!member) {
      check_error(member.error());
      continue;
    }
    const models::ZipMember& m = **member;
    (void)m.is_directory();
    check_path(m);
    if (m.uncompressed_size > kMaxDecoded) continue;
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) break;
    auto done = zip->extract_to(m, out, kDecoderMemory);
    if (!done) {
      check_error(done.error());
      continue;
    }
    struct stat st {};
    if (::fstat(out, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != m.uncompressed_size)
      fail("an extracted member of another size than stored", m.raw_name);
  }
  ::close(out);
  return 0;
}
