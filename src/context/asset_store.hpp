// The embedded asset store: the web front end's files, compiled into the executable, each as
// one Brotli stream keyed by its absolute path ("/index.html"). The build generates the table
// (pelzan_embed_assets in cmake/PelzanEmbedAssets.cmake); an AssetStore is a cheap,
// immutable view over it that any thread may read at the same time.
//
// A lookup unpacks the stream in full into a fresh buffer (nothing is cached) and checks it
// against the length and SHA-256 digest recorded at build time, so a damaged entry answers
// an error, never wrong bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::context {

// One file as the generator records it.
struct AssetEntry {
  std::string_view path;
  std::uint64_t offset = 0;         // of the stream in the blob
  std::uint64_t stream_size = 0;    // bytes of the Brotli stream
  std::uint64_t unpacked_size = 0;  // bytes of the file
  std::array<std::uint8_t, 32> sha256{};
};

// The generated data: the blob of all streams, the entries in path order, the index slots
// (0 = empty, otherwise entry number + 1) and the script digests in path order.
struct AssetTable {
  std::span<const std::uint8_t> blob;
  std::span<const AssetEntry> entries;
  std::span<const std::uint32_t> index;
  std::span<const std::string_view> script_digests;
};

struct AssetError {
  enum class Kind : std::uint8_t { Missing, Corrupt };
  Kind kind = Kind::Missing;
  std::string message;
};

class AssetStore {
 public:
  AssetStore() = default;
  explicit AssetStore(AssetTable table) : table_(table) {}

  // The exact bytes of the file at `path` (leading "/", compared byte for byte).
  // Missing: "asset not found: {path}"; Corrupt: "asset {path} is damaged: {reason}".
  std::expected<std::vector<std::uint8_t>, AssetError> get(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }

  // The entries in path order; stream(e) is an entry's Brotli stream.
  std::span<const AssetEntry> entries() const { return table_.entries; }
  std::span<const std::uint8_t> stream(const AssetEntry& entry) const;
  std::size_t size() const { return table_.entries.size(); }

  // The content-security digests for a page: "'sha256-" + Base64 + "'" of every script
  // (".js") in path order, followed by the page's inline-script digests (there are none).
  std::vector<std::string> csp_digests(std::string_view page) const;

  const AssetTable& table() const { return table_; }

 private:
  const AssetEntry* find(std::string_view path) const;
  AssetTable table_;
};

// "'sha256-" + standard Base64 of the digest + "'".
std::string csp_digest_text(std::span<const std::uint8_t, 32> digest);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace pelzan::context
