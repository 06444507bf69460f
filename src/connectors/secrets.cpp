#include "connectors/secrets.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "connectors/file_io.hpp"
#include "connectors/files.hpp"
#include "connectors/records_json.hpp"

namespace pelzan::connectors {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}

std::expected<fs::path, std::string> secrets_path() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSecretsFileName;
}

std::string to_base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The sealing key from the credential store; with `create`, a new one is made and stored
// when there is none. Runs under the secrets lock, so two saves never make two keys.
std::optional<std::string> sealing_key(bool create) {
  if (sodium_init() < 0) return std::nullopt;
  auto store = config::credential_store();
  if (!store) return std::nullopt;
  auto loaded = store->load(kSecretsKeyName);
  if (!loaded) return std::nullopt;  // a store that cannot answer: never replace its key
  if (*loaded) {
    auto key = from_base64(**loaded);
    if (key && key->size() == kKeyBytes) return key;
    return std::nullopt;
  }
  if (!create) return std::nullopt;
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  if (!store->save(kSecretsKeyName, to_base64(reinterpret_cast<const unsigned char*>(key.data()), key.size()))) {
    return std::nullopt;
  }
  return key;
}

std::string seal(std::string_view plain, std::string_view secret_key, const std::string& key) {
  std::string box(kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(secret_key.data()), secret_key.size(), nullptr, nonce,
      reinterpret_cast<const unsigned char*>(key.data()));
  box.resize(kNonceBytes + written);
  return std::string(kSealedPrefix) + to_base64(reinterpret_cast<const unsigned char*>(box.data()), box.size());
}

std::optional<std::string> open(std::string_view stored, std::string_view secret_key,
                                const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto box = from_base64(stored.substr(kSealedPrefix.size()));
  if (!box || box->size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - kNonceBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &size, nullptr, nonce + kNonceBytes,
          box->size() - kNonceBytes, reinterpret_cast<const unsigned char*>(secret_key.data()), secret_key.size(),
          nonce, reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

bool is_sealed(std::string_view value) { return value.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

std::expected<SecretMap, std::string> read_raw(std::string_view text) {
  auto read = json::from_text<SecretMap>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// The file as stored (values still sealed).
detail::Loaded<SecretMap> load_raw(const fs::path& path) { return detail::load_file<SecretMap>(path, read_raw); }

SecretMap open_all(const SecretMap& raw, const std::optional<std::string>& key) {
  SecretMap out;
  for (const auto& [name, fields] : raw) {
    TextMap opened;
    for (const auto& [member, value] : fields) {
      if (!is_sealed(value)) {
        opened.emplace(member, value);
      } else if (auto plain = open(value, name, key)) {
        opened.emplace(member, std::move(*plain));
      }
    }
    out.emplace(name, std::move(opened));
  }
  return out;
}

// Writes the stored form: plain values are sealed, sealed ones kept as they are.
std::expected<void, std::string> write_raw(const fs::path& path, const detail::Loaded<SecretMap>& before,
                                           const SecretMap& raw) {
  if (raw.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  auto key = sealing_key(true);
  if (!key) return std::unexpected("the connector secrets cannot be protected: the credential store has no key for them");
  SecretMap sealed;
  for (const auto& [name, fields] : raw) {
    TextMap out;
    for (const auto& [member, value] : fields) out.emplace(member, is_sealed(value) ? value : seal(value, name, *key));
    sealed.emplace(name, std::move(out));
  }
  if (auto aside = detail::set_aside_if_damaged(path, before.damaged, before.error, *core::system_clock()); !aside) {
    return aside;
  }
  return detail::write_whole(path, json::to_text(sealed), 0600);
}

}  // namespace

std::string mcp_secret_key(std::string_view id) { return "mcp." + std::string(id); }

SecretMap load_connector_secrets() {
  auto path = secrets_path();
  if (!path) return {};
  std::lock_guard g(secrets_mutex());
  auto raw = load_raw(*path);
  if (raw.value.empty()) return {};
  return open_all(raw.value, sealing_key(false));
}

std::expected<void, std::string> save_connector_secrets(const SecretMap& secrets) {
  auto path = secrets_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard g(secrets_mutex());
  auto before = load_raw(*path);
  // Every given value is plain text: a value that happens to start with the prefix is sealed
  // like any other, by writing it through the plain path below.
  auto key = secrets.empty() ? std::optional<std::string>() : sealing_key(true);
  if (!secrets.empty() && !key) {
    return std::unexpected("the connector secrets cannot be protected: the credential store has no key for them");
  }
  SecretMap sealed;
  for (const auto& [name, fields] : secrets) {
    TextMap out;
    for (const auto& [member, value] : fields) out.emplace(member, seal(value, name, *key));
    sealed.emplace(name, std::move(out));
  }
  return write_raw(*path, before, sealed);
}

std::expected<void, std::string> set_connector_secret(const std::string& key, const TextMap& fields) {
  auto path = secrets_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard g(secrets_mutex());
  auto before = load_raw(*path);
  SecretMap raw = before.value;
  auto seal_key = sealing_key(true);
  if (!seal_key) {
    return std::unexpected("the connector secrets cannot be protected: the credential store has no key for them");
  }
  TextMap sealed;
  for (const auto& [member, value] : fields) sealed.emplace(member, seal(value, key, *seal_key));
  raw.insert_or_assign(key, std::move(sealed));
  return write_raw(*path, before, raw);
}

void delete_connector_secret(const std::string& key) {
  auto path = secrets_path();
  if (!path) return;
  std::lock_guard g(secrets_mutex());
  auto before = load_raw(*path);
  SecretMap raw = before.value;
  if (raw.erase(key) == 0) return;
  (void)write_raw(*path, before, raw);
}

}  // namespace pelzan::connectors
