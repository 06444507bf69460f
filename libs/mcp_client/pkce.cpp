#include "mcp_client/pkce.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace pelzan::mcp {

std::string pick_unreserved_chars(std::size_t count) {
  if (sodium_init() < 0) std::abort();  // no random source: nothing here can go on safely
  constexpr std::uint64_t n = kUnreservedAlphabet.size();
  // The largest multiple of n that fits: draws at or above it would favour the first letters.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    std::uint64_t draw = 0;
    randombytes_buf(&draw, sizeof draw);
    if (draw >= limit) continue;
    out.push_back(kUnreservedAlphabet[draw % n]);
  }
  return out;
}

std::string s256_challenge(std::string_view verifier) {
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(encoded);
}

PkcePair pkce_new() {
  PkcePair pair;
  pair.verifier = pick_unreserved_chars(kVerifierLength);
  pair.challenge = s256_challenge(pair.verifier);
  return pair;
}

}  // namespace pelzan::mcp
