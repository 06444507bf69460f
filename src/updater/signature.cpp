#include "updater/signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "context/app_context.hpp"
#include "core/base64.hpp"
#include "framework/app.hpp"
#include "text/text.hpp"

namespace pelzan::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at "\n", a "\r" before it dropped.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
      if (line.empty()) return std::nullopt;  // nothing after the last line break
    } else {
      rest_.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line) {
  auto bytes = core::base64_decode(trim_ascii(line));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text) {
  Lines lines(text);
  if (!lines.next()) return fail(kInvalidEncoding);  // the untrusted comment
  auto line = lines.next();
  if (!line) return fail(kInvalidEncoding);
  auto bin = decode_line(*line);
  if (!bin || bin->size() != 2 + 8 + 32) return fail(kInvalidEncoding);
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return fail(kUnsupportedAlgorithm);
  MinisignPublicKey key;
  std::copy_n(bin->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bin->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  Lines lines(text);
  if (!lines.next()) return fail(kInvalidEncoding);  // the untrusted comment
  auto sig_line = lines.next();
  if (!sig_line) return fail(kInvalidEncoding);
  auto bin = decode_line(*sig_line);
  if (!bin || bin->size() != 2 + 8 + 64) return fail(kInvalidEncoding);
  auto trusted = lines.next();
  if (!trusted) return fail(kInvalidEncoding);
  auto global_line = lines.next();
  if (!global_line) return fail(kInvalidEncoding);
  auto global = decode_line(*global_line);
  if (!global || global->size() != 64) return fail(kInvalidEncoding);
  MinisignSignature sig;
  if ((*bin)[0] == 'E' && (*bin)[1] == 'd')
    sig.prehashed = false;
  else if ((*bin)[0] == 'E' && (*bin)[1] == 'D')
    sig.prehashed = true;
  else
    return fail(kUnexpectedAlgorithm);
  if (!trusted->starts_with(kTrustedPrefix)) return fail(kInvalidEncoding);
  sig.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));
  std::copy_n(bin->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(bin->begin() + 10, 64, sig.signature.begin());
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

struct MinisignVerifier::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  crypto_generichash_state blake2b;  // the pre-hashed kind
  crypto_hash_sha512_state sha512;   // the older kind: SHA-512(R || A || data)
};

MinisignVerifier::MinisignVerifier(const MinisignPublicKey& key, const MinisignSignature& signature)
    : state_(std::make_unique<State>()) {
  state_->key = key;
  state_->signature = signature;
  (void)sodium_ready();
  if (signature.prehashed) {
    ::crypto_generichash_init(&state_->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    ::crypto_hash_sha512_init(&state_->sha512);
    ::crypto_hash_sha512_update(&state_->sha512, signature.signature.data(), 32);
    ::crypto_hash_sha512_update(&state_->sha512, key.key.data(), key.key.size());
  }
}

MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (state_->signature.prehashed)
    ::crypto_generichash_update(&state_->blake2b, piece.data(), piece.size());
  else
    ::crypto_hash_sha512_update(&state_->sha512, piece.data(), piece.size());
}

std::expected<void, std::string> MinisignVerifier::finish() {
  const MinisignPublicKey& key = state_->key;
  const MinisignSignature& signature = state_->signature;
  if (key.key_id != signature.key_id) return fail(kUnexpectedKeyId);
  if (!sodium_ready()) return fail(kVerificationFailed);
  bool ok = false;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (::crypto_generichash_final(&state_->blake2b, digest.data(), digest.size()) != 0) return fail(kVerificationFailed);
    ok = ::crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> hram{};
    ::crypto_hash_sha512_final(&state_->sha512, hram.data());
    ok = ed25519_verify_hashed(signature.signature, key.key, hram);
  }
  if (!ok) return fail(kVerificationFailed);
  std::vector<std::uint8_t> global_data(signature.signature.begin(), signature.signature.end());
  global_data.insert(global_data.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (::crypto_sign_verify_detached(signature.global_signature.data(), global_data.data(), global_data.size(),
                                    key.key.data()) != 0)
    return fail(kVerificationFailed);
  return {};
}

bool ed25519_verify_hashed(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> hram) {
  if (!sodium_ready()) return false;
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  // S must be the canonical form of its scalar: below the group order.
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(s, 32, wide.begin());
  std::array<std::uint8_t, 32> reduced{};
  ::crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (::sodium_memcmp(reduced.data(), s, 32) != 0) return false;
  // Canonical encodings of points on the curve, in the prime order group, not of small order.
  if (::crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return false;
  if (::crypto_core_ed25519_is_valid_point(r) != 1) return false;
  std::array<std::uint8_t, 32> k{};
  ::crypto_core_ed25519_scalar_reduce(k.data(), hram.data());
  std::array<std::uint8_t, 32> sb{};
  std::array<std::uint8_t, 32> ka{};
  std::array<std::uint8_t, 32> rka{};
  if (::crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  if (::crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), public_key.data()) != 0) return false;
  if (::crypto_core_ed25519_add(rka.data(), r, ka.data()) != 0) return false;
  return ::sodium_memcmp(rka.data(), sb.data(), 32) == 0;
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                                 const MinisignSignature& signature) {
  MinisignVerifier verifier(key, signature);
  verifier.update(data);
  return verifier.finish();
}

std::expected<void, std::string> check_utf8(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t len) {
    return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i));
  };
  auto incomplete = [&] { return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i)); };
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(s[i + 1])) return invalid(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const std::uint8_t c = s[i + 1];
      const bool second_ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                             : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                           : cont(c);
      if (!second_ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(s[i + 2])) return invalid(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const std::uint8_t c = s[i + 1];
      const bool second_ok = (b == 0xF0)   ? (c >= 0x90 && c <= 0xBF)
                             : (b == 0xF4) ? (c >= 0x80 && c <= 0x8F)
                                           : cont(c);
      if (!second_ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(s[i + 2])) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(s[i + 3])) return invalid(3);
      i += 4;
    } else {
      return invalid(1);
    }
  }
  return {};
}

namespace {

// Trim, strict Base64, UTF-8: the minisign file's text, or the failing part's message.
std::expected<std::string, std::string> unwrap(std::string_view wrapped) {
  auto bytes = core::base64_decode(text::trim(wrapped));
  if (!bytes) return std::unexpected(bytes.error());
  if (auto utf8 = check_utf8(*bytes); !utf8) return std::unexpected(utf8.error());
  return std::string(as_text(*bytes));
}

}  // namespace

std::expected<UpdateSignatureCheck, std::string> UpdateSignatureCheck::begin(const context::PluginSettings& settings,
                                                                             std::string_view signature_base64) {
  auto pubkey = context::updater_pubkey(settings);
  if (!pubkey) return std::unexpected(pubkey.error());
  auto key_text = unwrap(*pubkey);
  if (!key_text) return std::unexpected("bad pubkey: " + key_text.error());
  auto sig_text = unwrap(signature_base64);
  if (!sig_text) return std::unexpected("bad signature: " + sig_text.error());
  auto key = read_minisign_public_key(*key_text);
  if (!key) return std::unexpected("bad pubkey: " + key.error());
  auto sig = read_minisign_signature(*sig_text);
  if (!sig) return std::unexpected("bad signature: " + sig.error());
  return UpdateSignatureCheck(MinisignVerifier(*key, *sig));
}

std::expected<UpdateSignatureCheck, std::string> UpdateSignatureCheck::begin(const framework::Context& app_context,
                                                                             std::string_view signature_base64) {
  context::PluginSettings settings;
  for (const auto& [name, json_text] : app_context.plugin_settings) settings.set(name, json_text);
  return begin(settings, signature_base64);
}

std::expected<void, std::string> UpdateSignatureCheck::finish() {
  if (auto ok = verifier_.finish(); !ok) return std::unexpected("signature verification failed: " + ok.error());
  return {};
}

namespace {

template <class Settings>
std::expected<void, std::string> verify_whole(const Settings& settings, std::span<const std::uint8_t> installer,
                                              std::string_view signature_base64) {
  auto check = UpdateSignatureCheck::begin(settings, signature_base64);
  if (!check) return std::unexpected(check.error());
  check->update(installer);
  return check->finish();
}

}  // namespace

std::expected<void, std::string> verify_update_signature(const context::PluginSettings& settings,
                                                         std::span<const std::uint8_t> installer,
                                                         std::string_view signature_base64) {
  return verify_whole(settings, installer, signature_base64);
}

std::expected<void, std::string> verify_update_signature(const framework::Context& app_context,
                                                         std::span<const std::uint8_t> installer,
                                                         std::string_view signature_base64) {
  return verify_whole(app_context, installer, signature_base64);
}

}  // namespace pelzan::updater
