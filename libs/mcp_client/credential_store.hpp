// Where the MCP client loads and saves the credential of a tool server. The library never
// touches a file: its caller implements the store and hands it, with the credential key, to
// the connect flow and to the re-authorising call.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_client/oauth_records.hpp"

namespace pelzan::mcp {

class McpCredentialStore {
 public:
  virtual ~McpCredentialStore() = default;
  // Never fails: nothing stored, a stored text that does not read as a credential and a
  // store that cannot be read all give nothing.
  virtual std::optional<McpCredential> load(std::string_view key) = 0;
  // Replaces whatever was stored under the key; the next load gives an equal credential.
  // Fails with the store's error text.
  virtual std::expected<void, std::string> save(std::string_view key, const McpCredential& credential) = 0;
  // Afterwards load gives nothing for the key.
  virtual void remove(std::string_view key) = 0;
};

// A store in memory, for tests: it keeps each credential's JSON text, as a real store does,
// and can be told to fail its saves.
class MemoryCredentialStore : public McpCredentialStore {
 public:
  std::optional<McpCredential> load(std::string_view key) override;
  std::expected<void, std::string> save(std::string_view key, const McpCredential& credential) override;
  void remove(std::string_view key) override;

  // Later saves fail with this text (nothing: they succeed again).
  void fail_saves(std::optional<std::string> error);
  // The stored text under a key, and a way to plant any text there.
  std::optional<std::string> stored_text(std::string_view key) const;
  void put_text(std::string_view key, std::string text);
  int save_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> fail_with_;
  int saves_ = 0;
};

}  // namespace pelzan::mcp
