#include "mcp_client/credential_store.hpp"

namespace pelzan::mcp {

std::optional<McpCredential> MemoryCredentialStore::load(std::string_view key) {
  std::string text;
  {
    std::lock_guard g(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    text = it->second;
  }
  auto read = read_record_json<McpCredential>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<void, std::string> MemoryCredentialStore::save(std::string_view key, const McpCredential& credential) {
  std::string text = write_record_json(credential);
  std::lock_guard g(mutex_);
  ++saves_;
  if (fail_with_) return std::unexpected(*fail_with_);
  entries_.insert_or_assign(std::string(key), std::move(text));
  return {};
}

void MemoryCredentialStore::remove(std::string_view key) {
  std::lock_guard g(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void MemoryCredentialStore::fail_saves(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  fail_with_ = std::move(error);
}

std::optional<std::string> MemoryCredentialStore::stored_text(std::string_view key) const {
  std::lock_guard g(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put_text(std::string_view key, std::string text) {
  std::lock_guard g(mutex_);
  entries_.insert_or_assign(std::string(key), std::move(text));
}

int MemoryCredentialStore::save_calls() const {
  std::lock_guard g(mutex_);
  return saves_;
}

}  // namespace pelzan::mcp
