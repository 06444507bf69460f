// Checking a downloaded installer against the publisher's minisign signature before it may
// run. The public key comes with the build (the updater plugin's `pubkey` setting); the
// signature comes with the update offer. Both are minisign files wrapped once more in Base64.
// The minisign formats are read here and the cryptography is libsodium's (Ed25519, and
// BLAKE2b-512 for pre-hashed signatures). The installer is checked as it is read, piece by
// piece, so that it is never held in memory whole.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// minisign_verify for data that comes piece by piece: the pre-hashed kind feeds the pieces to
// BLAKE2b-512, the older kind to the SHA-512 of the Ed25519 check itself; either way nothing of
// the data is kept. finish() answers as minisign_verify does over all the pieces given.
class MinisignVerifier {
 public:
  MinisignVerifier(const MinisignPublicKey& key, const MinisignSignature& signature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::span<const std::uint8_t> piece);
  std::expected<void, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An Ed25519 signature (R, S) over a message whose SHA-512(R || A || message) is `hram`, with
// the checks of libsodium's own verifier: S below the group order, A and R points of the prime
// order group, and [S]B = R + [k]A with k = hram modulo the order.
bool ed25519_verify_hashed(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> hram);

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

// verify_update_signature for an installer read piece by piece: begin() takes the key from the
// configuration and reads it and the signature (failing as verify_update_signature does),
// update() takes the installer's pieces in order, finish() answers "signature verification
// failed: …" or success.
class UpdateSignatureCheck {
 public:
  static std::expected<UpdateSignatureCheck, std::string> begin(const context::PluginSettings& settings,
                                                                std::string_view signature_base64);
  static std::expected<UpdateSignatureCheck, std::string> begin(const framework::Context& app_context,
                                                                std::string_view signature_base64);
  void update(std::span<const std::uint8_t> piece) { verifier_.update(piece); }
  std::expected<void, std::string> finish();

 private:
  explicit UpdateSignatureCheck(MinisignVerifier verifier) : verifier_(std::move(verifier)) {}
  MinisignVerifier verifier_;
};

}  // namespace pelzan::updater
