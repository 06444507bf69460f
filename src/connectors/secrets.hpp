// The connector secrets file, "pelzan-connector-secrets.json" in the application data
// directory: secret key ("{id}" for a token or password connection, "mcp.{id}" for an MCP
// credential) → member name → text.
//
// At rest every value is sealed (libsodium XChaCha20-Poly1305) under one random 32-byte key
// that lives in the program's credential store (config::credential_store(), under
// kSecretsKeyName); the file holds "pz1:" + Base64 of nonce and ciphertext, with the secret
// key as associated data, in the JSON structure above, mode 0600. A value without the prefix
// is a plain value of an earlier version: read as it is and sealed at the next save. A value
// that cannot be opened (another key, damaged) reads as absent and is kept as it is when
// set_connector_secret or delete_connector_secret rewrite the file.
//
// Every read-modify-write of the file runs under one lock of this module.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "connectors/records.hpp"

namespace pelzan::connectors {

using SecretMap = std::map<std::string, TextMap>;

inline constexpr std::string_view kSecretsKeyName = "connectors.secrets-key";
inline constexpr std::string_view kSealedPrefix = "pz1:";

// Never fails: a missing or unreadable directory or file gives an empty map.
SecretMap load_connector_secrets();
// Writes exactly `secrets`, every value sealed; an empty map deletes the file. A missing
// directory is not created.
std::expected<void, std::string> save_connector_secrets(const SecretMap& secrets);
// Puts `fields` under `key` (replacing the entry) and saves.
std::expected<void, std::string> set_connector_secret(const std::string& key, const TextMap& fields);
// Removes `key` and saves only when it was there; failures are ignored.
void delete_connector_secret(const std::string& key);

// "mcp.{id}".
std::string mcp_secret_key(std::string_view id);

}  // namespace pelzan::connectors
