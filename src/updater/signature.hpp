// Checking a downloaded installer against the publisher's minisign signature before it may
// run. The public key comes with the build (the updater plugin's `pubkey` setting); the
// signature comes with the update offer. Both are minisign files wrapped once more in Base64.
// The minisign formats are read here and the cryptography is libsodium's (Ed25519, and
// BLAKE2b-512 for pre-hashed signatures).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelzan::context {
class PluginSettings;
}
namespace pelzan::framework {
struct Context;
}

namespace pelzan::updater {

// The verifier's messages.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kUnexpectedKeyId = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the BLAKE2b-512 digest of the data was signed; "Ed": the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The text of a public key file: an untrusted comment line, then the Base64 line of "Ed", the
// key id and the Ed25519 key.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature line, "trusted comment: …",
// global signature line.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);
// Both signature kinds are accepted.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                                 const MinisignSignature& signature);

// Well-formed UTF-8, or "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8
// byte sequence from index I".
std::expected<void, std::string> check_utf8(std::span<const std::uint8_t> bytes);

// The whole check: "updater pubkey missing from config", "bad pubkey: …", "bad signature: …"
// or "signature verification failed: …". Synchronous, no state, no log line.
std::expected<void, std::string> verify_update_signature(const context::PluginSettings& settings,
                                                         std::span<const std::uint8_t> installer,
                                                         std::string_view signature_base64);
std::expected<void, std::string> verify_update_signature(const framework::Context& app_context,
                                                         std::span<const std::uint8_t> installer,
                                                         std::string_view signature_base64);

}  // namespace pelzan::updater
