// The installer signature check: keys and signatures made at test time by the real minisign
// program, and by libsodium for the forms the program never writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "core/base64.hpp"
#include "framework/app.hpp"
#include "support/env.hpp"
#include "updater/signature.hpp"

namespace pelzan::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string b64(const std::string& s) { return core::base64_encode(s); }
std::string b64(const std::uint8_t* p, std::size_t n) { return core::base64_encode({reinterpret_cast<const char*>(p), n}); }

context::PluginSettings settings_with_key(const std::string& pubkey_file_text) {
  context::PluginSettings s;
  s.set("deep-link", R"({"desktop":{"schemes":["pelzan"]}})");
  s.set("updater", R"({"endpoints":[],"pubkey":")" + b64(pubkey_file_text) + "\"}");
  return s;
}

class Minisign : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("minisign");
  const std::string installer_ = "MZ installer bytes \x01\x02\x03 and more" + std::string(5000, 'x');

  void SetUp() override {
    ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "minisign is not installed (scripts/setup)";
    write_file(dir_ / "setup.exe", installer_);
    make_key("k");
    make_key("other");
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run(const std::string& args) const {
    return std::system(("cd '" + dir_.string() + "' && minisign " + args + " >/dev/null 2>&1").c_str());
  }
  void make_key(const std::string& name) { ASSERT_EQ(run("-G -W -p " + name + ".pub -s " + name + ".sec"), 0); }
  // Signs setup.exe with the key `name`; answers the signature file's text.
  std::string sign(const std::string& name, bool legacy, const std::string& trusted = "timestamp:1 file:setup.exe") {
    EXPECT_EQ(run("-S " + std::string(legacy ? "-l " : "") + "-W -s " + name + ".sec -m setup.exe -x out.minisig -t '" +
                  trusted + "'"),
              0);
    return read_file(dir_ / "out.minisig");
  }
  bool minisign_accepts(const std::string& sig_text, const std::string& key = "k") {
    write_file(dir_ / "check.minisig", sig_text);
    return run("-V -p " + key + ".pub -m setup.exe -x check.minisig") == 0;
  }
  std::string pub(const std::string& name = "k") const { return read_file(dir_ / (name + ".pub")); }
};

TEST_F(Minisign, RealSignaturesPassAndWhatMinisignRefusesIsRefused) {
  const auto settings = settings_with_key(pub());
  const std::string prehashed = sign("k", false);
  const std::string legacy = sign("k", true);
  ASSERT_NE(prehashed, legacy);
  EXPECT_TRUE(minisign_accepts(prehashed));
  EXPECT_TRUE(minisign_accepts(legacy));
  EXPECT_TRUE(verify_update_signature(settings, bytes_of(installer_), b64(prehashed)));
  EXPECT_TRUE(verify_update_signature(settings, bytes_of(installer_), b64(legacy)));
  // Blanks around the texts and a final line break are trimmed away.
  EXPECT_TRUE(verify_update_signature(settings, bytes_of(installer_), "  " + b64(prehashed) + "\n"));
  EXPECT_TRUE(verify_update_signature(settings_with_key(pub()), bytes_of(installer_), "\t" + b64(legacy) + "\r\n "));

  // Another key.
  const std::string by_other = sign("other", false);
  EXPECT_FALSE(minisign_accepts(by_other));
  EXPECT_EQ(verify_update_signature(settings, bytes_of(installer_), b64(by_other)).error(),
            "signature verification failed: The signature was created with a different key than the one provided");

  // A changed installer, for both kinds.
  std::string tampered = installer_;
  tampered[3] ^= 1;
  write_file(dir_ / "setup.exe", tampered);
  for (const auto& sig : {prehashed, legacy}) {
    EXPECT_FALSE(minisign_accepts(sig));
    EXPECT_EQ(verify_update_signature(settings, bytes_of(tampered), b64(sig)).error(),
              "signature verification failed: The signature verification failed");
  }
  write_file(dir_ / "setup.exe", installer_);

  // A changed trusted comment: the global signature no longer holds.
  std::string changed = prehashed;
  const auto at = changed.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 11, "timestamp:2");
  EXPECT_FALSE(minisign_accepts(changed));
  EXPECT_EQ(verify_update_signature(settings, bytes_of(installer_), b64(changed)).error(),
            "signature verification failed: The signature verification failed");
}

TEST_F(Minisign, TheWrappingAndTheConfigurationAreCheckedFirst) {
  const std::string sig = b64(sign("k", false));
  const std::string key = b64(pub());
  const auto settings = settings_with_key(pub());
  auto with_pubkey = [](const std::string& json) {
    context::PluginSettings s;
    s.set("updater", json);
    return s;
  };
  struct Case {
    std::string name;
    context::PluginSettings settings;
    std::string signature;
    std::string error;
  };
  std::string bad_utf8 = b64("\xC3\x28 not text");
  context::PluginSettings only_deep_link;
  only_deep_link.set("deep-link", "{}");
  const std::vector<Case> cases = {
      {"no plugin settings", context::PluginSettings{}, sig, "updater pubkey missing from config"},
      {"no updater section", only_deep_link, sig, "updater pubkey missing from config"},
      {"pubkey a number", with_pubkey(R"({"pubkey":152})"), sig, "updater pubkey missing from config"},
      {"pubkey missing", with_pubkey(R"({"endpoints":[]})"), sig, "updater pubkey missing from config"},
      {"line break inside the key", with_pubkey(R"({"pubkey":")" + key.substr(0, 40) + "\\n" + key.substr(40) + "\"}"),
       sig, "bad pubkey: Invalid symbol 10, offset 40."},
      {"bad symbol in the key", with_pubkey(R"({"pubkey":"*)" + key.substr(1) + "\"}"), sig,
       "bad pubkey: Invalid symbol 42, offset 0."},
      {"key not UTF-8", with_pubkey(R"({"pubkey":")" + bad_utf8 + "\"}"), sig,
       "bad pubkey: invalid utf-8 sequence of 1 bytes from index 0"},
      {"line break inside the signature", settings, sig.substr(0, 76) + "\n" + sig.substr(76),
       "bad signature: Invalid symbol 10, offset 76."},
      {"a symbol short", settings, sig.substr(0, sig.size() - 1), "bad signature: Invalid padding"},
      {"missing pad", settings, b64(std::string(5, 'a')).substr(0, 7), "bad signature: Invalid padding"},
      {"bad symbol", settings, "$" + sig.substr(1), "bad signature: Invalid symbol 36, offset 0."},
      {"signature cut inside a character", settings, b64("untrusted comment: \xE6\x97"),
       "bad signature: incomplete utf-8 byte sequence from index 19"},
      {"signature not UTF-8", settings, b64("untrusted comment: \xFF"),
       "bad signature: invalid utf-8 sequence of 1 bytes from index 19"},
      {"key with one line", with_pubkey(R"({"pubkey":")" + b64("untrusted comment: x\n") + "\"}"), sig,
       "bad pubkey: Invalid encoding in minisign data"},
      {"signature with two lines", settings, b64("untrusted comment: x\nRWQ=\n"),
       "bad signature: Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_update_signature(c.settings, bytes_of(installer_), c.signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  framework::Context app;
  app.plugin_settings["updater"] = R"({"pubkey":")" + key + "\"}";
  EXPECT_TRUE(verify_update_signature(app, bytes_of(installer_), sig));
  app.plugin_settings.erase("updater");
  EXPECT_EQ(verify_update_signature(app, bytes_of(installer_), sig).error(), "updater pubkey missing from config");
}

// Minisign files made with libsodium, for markers and shapes the program never writes.
struct SodiumKey {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SodiumKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string pub_file(const char* marker = "Ed") const {
    std::string bin = std::string(marker, 2) + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: test key\n" + b64(bin) + "\n";
  }
  std::string sig_file(const std::string& data, const char* marker, bool prehash,
                       const std::string& trusted = "made by the test") const {
    std::uint8_t digest[64];
    const std::uint8_t* msg = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t len = data.size();
    if (prehash) {
      crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
      msg = digest;
      len = sizeof digest;
    }
    std::uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, msg, len, sk);
    std::string global_data = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const std::uint8_t*>(global_data.data()), global_data.size(), sk);
    std::string bin = std::string(marker, 2) + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(sig), 64);
    return "untrusted comment: sig\n" + b64(bin) + "\ntrusted comment: " + trusted + "\n" + b64(global, 64) + "\n";
  }
};

TEST(MinisignFormat, MarkersAndMalformedFiles) {
  const SodiumKey key;
  const std::string data = "installer";
  const auto settings = settings_with_key(key.pub_file());
  auto verify = [&](const std::string& sig_text) { return verify_update_signature(settings, bytes_of(data), b64(sig_text)); };

  EXPECT_TRUE(verify(key.sig_file(data, "ED", true)));
  EXPECT_TRUE(verify(key.sig_file(data, "Ed", false)));
  // The marker must match the kind: a pre-hashed signature announced as legacy fails.
  EXPECT_EQ(verify(key.sig_file(data, "Ed", true)).error(), "signature verification failed: The signature verification failed");
  EXPECT_EQ(verify(key.sig_file(data, "EX", false)).error(), "bad signature: Unexpected signature algorithm");
  EXPECT_EQ(verify_update_signature(settings_with_key(key.pub_file("ED")), bytes_of(data), b64(key.sig_file(data, "ED", true)))
                .error(),
            "bad pubkey: This signature algorithm is not supported by this implementation");

  const std::string good = key.sig_file(data, "ED", true);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < good.size();) {
    const auto nl = good.find('\n', start);
    lines.push_back(good.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> malformed = {
      "",
      lines[0] + "\n" + lines[1].substr(0, 20) + "\n" + lines[2] + "\n" + lines[3],      // short signature line
      lines[0] + "\n" + lines[1] + "\n" + "comment: x" + "\n" + lines[3],                // not a trusted comment
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(0, 40),      // short global signature
      lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3],                   // not Base64
      lines[0] + "\n" + lines[1] + "\n" + lines[2],                                      // no global signature
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m);
    EXPECT_EQ(verify(m).error(), "bad signature: Invalid encoding in minisign data");
  }
  // Windows line ends are read as well.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(verify(crlf));
}

// The older kind is checked as its data streams by: the SHA-512 of R, the key and the data fed in
// pieces, then the Ed25519 equation. It must answer as libsodium's own verifier over the whole
// data does, for genuine signatures over data of any length in pieces of any size and for
// forgeries of every part: the data, R, S, S made non-canonical, R or the key of small order.
TEST(StreamedEd25519, AnswersAsLibsodiumDoesForGenuineAndForgedSignatures) {
  ASSERT_GE(sodium_init(), 0);
  using Bytes = std::vector<std::uint8_t>;
  Bytes pk(32), sk(64), other_pk(32), other_sk(64);
  crypto_sign_keypair(pk.data(), sk.data());
  crypto_sign_keypair(other_pk.data(), other_sk.data());
  // The group order L, little-endian.
  const Bytes order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  Bytes identity(32, 0);
  identity[0] = 1;
  const Bytes order_four(32, 0);  // y = 0: a point of order 4

  auto streamed = [](const Bytes& sig, const Bytes& key, const Bytes& data, std::size_t piece) {
    crypto_hash_sha512_state sha;
    crypto_hash_sha512_init(&sha);
    crypto_hash_sha512_update(&sha, sig.data(), 32);
    crypto_hash_sha512_update(&sha, key.data(), 32);
    for (std::size_t at = 0; at < data.size(); at += piece)
      crypto_hash_sha512_update(&sha, data.data() + at, std::min(piece, data.size() - at));
    std::uint8_t hram[64];
    crypto_hash_sha512_final(&sha, hram);
    return ed25519_verify_hashed(std::span<const std::uint8_t, 64>(sig.data(), 64),
                                 std::span<const std::uint8_t, 32>(key.data(), 32), std::span<const std::uint8_t, 64>(hram));
  };
  auto sodium = [](const Bytes& sig, const Bytes& key, const Bytes& data) {
    return crypto_sign_verify_detached(sig.data(), data.data(), data.size(), key.data()) == 0;
  };

  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1000}, std::size_t{3} << 20}) {
    Bytes data(size);
    if (!data.empty()) randombytes_buf(data.data(), data.size());
    Bytes sig(64);
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
    struct Variant {
      std::string name;
      Bytes sig, key, data;
    };
    std::vector<Variant> variants = {{"genuine", sig, pk, data}, {"another key", sig, other_pk, data}};
    if (size > 0) {
      Bytes changed = data;
      changed[size / 2] ^= 0x01;
      variants.push_back({"changed data", sig, pk, changed});
    }
    Bytes r_changed = sig;
    r_changed[5] ^= 0x20;
    variants.push_back({"changed R", r_changed, pk, data});
    Bytes s_changed = sig;
    s_changed[40] ^= 0x04;
    variants.push_back({"changed S", s_changed, pk, data});
    Bytes s_plus_order = sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_order[32 + i] + order[i] + carry;
      s_plus_order[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    variants.push_back({"S plus the order", s_plus_order, pk, data});
    for (const auto& [name, point] : {std::pair{"identity", identity}, std::pair{"order four", order_four}}) {
      Bytes small_r = sig;
      std::copy(point.begin(), point.end(), small_r.begin());
      variants.push_back({std::string("R of ") + name, small_r, pk, data});
      variants.push_back({std::string("key of ") + name, sig, point, data});
    }
    for (const auto& v : variants) {
      SCOPED_TRACE(v.name + ", " + std::to_string(size) + " bytes");
      const bool want = sodium(v.sig, v.key, v.data);
      EXPECT_EQ(want, v.name == "genuine");
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
        if (piece == 1 && size > 4096) continue;
        EXPECT_EQ(streamed(v.sig, v.key, v.data, piece), want) << "pieces of " << piece;
      }
    }
  }
}

TEST(Utf8Check, MessagesNameTheFaultAndWhereItStarts) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain ascii", ""},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE4\xB8", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = check_utf8(bytes_of(c.bytes));
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace pelzan::updater
