// The path index of the embedded asset store: an open-addressing table fixed when the store
// is generated. The generator and the store share this hash, so a lookup hashes the path
// once and probes a few slots without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelzan::context {

// 64-bit FNV-1a over the path's bytes.
constexpr std::uint64_t asset_path_hash(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The number of slots for `entries` entries: a power of two at least twice the count.
constexpr std::size_t asset_index_slots(std::size_t entries) {
  std::size_t n = 8;
  while (n < 2 * entries) n *= 2;
  return n;
}

}  // namespace pelzan::context
