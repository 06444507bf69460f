// PKCE (RFC 7636, method S256) and the random texts of a browser login: the verifier and the
// state value are drawn from the unreserved alphabet with the system's cryptographic random
// source, without modulo bias.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelzan::mcp {

// "A-Z a-z 0-9 - . _ ~", 66 characters in this order.
inline constexpr std::string_view kUnreservedAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t kVerifierLength = 64;
inline constexpr std::size_t kStateLength = 32;

struct PkcePair {
  std::string verifier;   // 64 characters
  std::string challenge;  // 43 characters
};

// `count` characters, each uniform over the unreserved alphabet (64 random bits per draw; a
// draw in the biased top range is rejected and repeated).
std::string pick_unreserved_chars(std::size_t count);
inline std::string random_verifier_string(std::size_t length) { return pick_unreserved_chars(length); }

// base64url without padding of the SHA-256 digest of the verifier's bytes.
std::string s256_challenge(std::string_view verifier);

PkcePair pkce_new();

}  // namespace pelzan::mcp
