// Reading ZIP archives: the central directory (end record, ZIP64 records, the members' methods,
// flags, sizes, offsets and raw stored names), the safe relative path of a member, and a
// member's decompressed contents streamed into an open file descriptor with its CRC-32 checked.
//
// Deflate64 (method 9) is decoded by our own inflater, LZMA (14), zstd (93) and XZ (95) by
// liblzma and libzstd under a memory limit; every other method is decoded by libarchive,
// which is handed a one-member view of the archive (a fresh local header, the raw compressed
// bytes and a fresh central directory), so that nothing it reads from the stored headers
// (file types, modes, owners, links) can change what is written: a member is always read as a
// plain file holding its stored bytes.
//
// A member's decoder never takes more memory than the limit, whatever the member announces: an
// LZMA or XZ dictionary, a zstd window or a PPMd model larger than it refuses the member.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::models {

// The memory one member's decoder may take: enough for the largest presets of xz and 7-Zip
// (64 MiB dictionaries) and for zstd's ultra levels (128 MiB windows).
inline constexpr std::uint64_t kMemberDecoderMemoryLimit = 256ull << 20;

struct ZipMember {
  std::string raw_name;  // the stored name, bytes as stored (a NUL included)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool encrypted() const { return (flags & 1u) != 0; }
  // The stored name ends with "/" (or "\", which counts as a separator too).
  bool is_directory() const;
};

// The stored name as a relative path ("\" read as "/"), or nothing when it is unsafe: it is
// empty, holds a NUL, starts with a separator or a drive or device prefix ("C:", "\\?\"), or a
// ".." would climb above the root. "." parts are ignored; a ".." that stays inside is kept.
std::optional<std::filesystem::path> zip_safe_relative_path(std::string_view raw_name);

class ZipArchive {
 public:
  // Opens the file and reads its central directory. Errors: "Failed to open zip file: {}"
  // when the file cannot be opened, "Failed to read zip archive: {}" for a damaged or non-ZIP
  // file.
  static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  std::size_t size() const { return members_.size(); }
  // The member at `index` when it can be read: not encrypted, a known layout. The error is
  // the reader's text (without the index).
  std::expected<const ZipMember*, std::string> member(std::size_t index) const;

  // Decompresses the member into `fd` (written from its current position), checking its
  // length and CRC-32, with a decoder that takes at most `memory_limit` bytes. The error names
  // what failed (a damaged stream, a dictionary over the limit, a CRC mismatch, a write error).
  std::expected<void, std::string> extract_to(const ZipMember& member, int fd,
                                              std::uint64_t memory_limit = kMemberDecoderMemoryLimit) const;

 private:
  ZipArchive() = default;
  std::expected<std::uint64_t, std::string> data_offset(const ZipMember& member) const;

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t central_directory_offset_ = 0;
  std::vector<ZipMember> members_;
};

}  // namespace pelzan::models
