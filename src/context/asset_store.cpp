#include "context/asset_store.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "context/asset_index.hpp"

namespace pelzan::context {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string csp_digest_text(std::span<const std::uint8_t, 32> digest) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "'sha256-";
  std::size_t i = 0;
  for (; i + 3 <= digest.size(); i += 3) {
    std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // 32 = 10 × 3 + 2: one group of two bytes, one '=' of padding.
  std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  out.push_back(alphabet[(v >> 6) & 63]);
  out += "='";
  return out;
}

const AssetEntry* AssetStore::find(std::string_view path) const {
  const auto& index = table_.index;
  if (index.empty()) return nullptr;
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = asset_path_hash(path) & mask, probes = 0; probes < index.size();
       slot = (slot + 1) & mask, ++probes) {
    std::uint32_t v = index[slot];
    if (v == 0) return nullptr;
    if (v > table_.entries.size()) return nullptr;  // a damaged index never reads outside the table
    const AssetEntry& e = table_.entries[v - 1];
    if (e.path == path) return &e;
  }
  return nullptr;
}

std::span<const std::uint8_t> AssetStore::stream(const AssetEntry& entry) const {
  if (entry.offset > table_.blob.size() || entry.stream_size > table_.blob.size() - entry.offset) return {};
  return table_.blob.subspan(entry.offset, entry.stream_size);
}

std::expected<std::vector<std::uint8_t>, AssetError> AssetStore::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::unexpected(AssetError{AssetError::Kind::Missing, fmt::format("asset not found: {}", path)});
  auto damaged = [&](std::string_view reason) {
    return std::unexpected(AssetError{AssetError::Kind::Corrupt, fmt::format("asset {} is damaged: {}", path, reason)});
  };
  if (e->offset > table_.blob.size() || e->stream_size > table_.blob.size() - e->offset)
    return damaged("stream outside the blob");
  auto in = stream(*e);

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return damaged("no memory for the decoder");

  std::vector<std::uint8_t> out(static_cast<std::size_t>(e->unpacked_size));
  std::uint8_t spare = 0;  // a valid place to write for an empty file
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  std::uint8_t* next_out = out.empty() ? &spare : out.data();
  std::size_t avail_out = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  switch (r) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return damaged("longer than recorded");
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return damaged("stream cut short");
    default:
      return damaged(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
  }
  if (avail_in != 0) return damaged("bytes after the end of the stream");
  if (avail_out != 0) return damaged("shorter than recorded");
  if (sha256(out) != e->sha256) return damaged("digest mismatch");
  return out;
}

std::vector<std::string> AssetStore::csp_digests(std::string_view /*page: no page has inline scripts*/) const {
  return {table_.script_digests.begin(), table_.script_digests.end()};
}

}  // namespace pelzan::context
