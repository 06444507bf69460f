// The per-user store of secrets (provider API keys and other credentials), addressed by a
// name. Two back ends: the desktop's Secret Service (through libsecret) when a keyring
// answers on the session bus, else a file of the program's own, "credentials.json" with mode
// 0600 in the user data directory. Secrets never appear in log lines or error texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store_file.hpp"

namespace pelzan::config {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `name`, or nothing.
  virtual std::expected<std::optional<std::string>, std::string> load(std::string_view name) = 0;
  // Stores `secret` under `name`, replacing what was there.
  virtual std::expected<void, std::string> save(std::string_view name, std::string_view secret) = 0;
  // Removes `name`; removing a name that is not stored succeeds.
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
  // The stored names that begin with `prefix`.
  virtual std::expected<std::vector<std::string>, std::string> names(std::string_view prefix) = 0;
  // "secret-service" or "file", for log lines.
  virtual std::string_view kind() const = 0;
};

inline constexpr std::string_view kCredentialsFileName = "credentials.json";

// A JSON object of names to secrets in one file, written whole through a temporary file and a
// rename, mode 0600. A damaged file is moved aside to "credentials.json.damaged-…" (with a
// warning) before the store goes on without it; a file that cannot be read is never written
// over: every operation then fails for the rest of the run.
class FileCredentialStore final : public CredentialStore {
 public:
  // The file is found on each use: by default user_data_dir() / "credentials.json".
  using PathSource = std::function<std::expected<std::filesystem::path, std::string>()>;
  FileCredentialStore();
  explicit FileCredentialStore(PathSource path);

  std::expected<std::optional<std::string>, std::string> load(std::string_view name) override;
  std::expected<void, std::string> save(std::string_view name, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view name) override;
  std::expected<std::vector<std::string>, std::string> names(std::string_view prefix) override;
  std::string_view kind() const override { return "file"; }

 private:
  std::expected<nlohmann::ordered_json, std::string> read_secrets(const std::filesystem::path& path);

  PathSource path_;
  std::mutex mutex_;
  core::StoreFile file_;
};

// The Secret Service on the session bus, one item per name in the default collection.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> load(std::string_view name) override;
  std::expected<void, std::string> save(std::string_view name, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view name) override;
  std::expected<std::vector<std::string>, std::string> names(std::string_view prefix) override;
  std::string_view kind() const override { return "secret-service"; }

  // True when a session bus is configured and a Secret Service answers a search on it. Never
  // starts a bus of its own.
  static bool available();
};

// The store the program uses: the one installed by set_credential_store, else chosen on first
// use (the Secret Service when available(), else the file store) and kept for the process.
std::shared_ptr<CredentialStore> credential_store();
// Installs `store` (nullptr: choose again on next use). For start-up and tests.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Writes `text` to `path` through a temporary file in the same folder and a rename; the new
// file gets `mode`, a missing folder is made first (one that cannot be made answers why). An existing file whose owner-write permission is off counts as read-only
// and is refused ("Permission denied (os error 13)"). Errors read like "<reason> (os error N)".
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                      unsigned mode);

}  // namespace pelzan::config
