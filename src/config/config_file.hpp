// The life cycle of config.json in the user data directory: loading with the version check
// (the first failed check in a process backs the file up to config.backup.json and resets it
// to the built-in defaults), the migrations of older records and their write-back, the two
// save operations behind the front-end command save_config, and where provider API keys live
// at rest.
//
// Provider keys at rest: every write of config.json stores each present key in the credential
// store (config/credentials.hpp) and writes null in its place; a key no longer in the record
// is removed from the store; every load fills the keys the file leaves null from the store. A
// plain key found in the file is read as it is and moved into the store at the next write.
//
// config.json and its backup are written through a temporary file and a rename, mode 0600.
// When a run finds config.json unreadable (an I/O error, text that is not UTF-8) or cannot back
// it up before a reset, the file is the only copy of what the user stored: the writes of the
// in-memory record (save_config_internal, persist_config) then fail for the rest of the run
// ("Failed to write config file: …").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/services.hpp"

namespace pelzan::config {

class CredentialStore;

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kConfigBackupFileName = "config.backup.json";

struct LoadedConfig {
  AppConfig config;
  // True when the file carried version 3 or did not exist; false after a reset in this process.
  bool version_matches = true;
};

// The record of a start with no config.json: the built-in defaults, with the shipped model
// (kShippedAsrModelId) as the active recognition model when its file is among the delivered
// resources (config::find_resource_model).
AppConfig first_run_config();

// Reads config.json afresh (see the header comment); no file: first_run_config(). Errors: the user data directory's text,
// "Failed to read config file: …", "Failed to parse config file: …" (only once the version
// check has run in this process), "Failed to write config file: …" (reset or migration
// write-back). Takes no lock; safe on any thread.
std::expected<LoadedConfig, std::string> load_config();

// The answer of the command load_config: {"config": <compact record>, "versionMatches": bool}.
std::string load_config_answer(const LoadedConfig& loaded);

// Which of the keys that the settings page leaves out a save_config argument carried.
struct GivenKeys {
  bool llm_provider = true;
  bool show_in_dock = true;
  bool log_level = true;
  bool llm_models = true;
};
GivenKeys given_keys(const nlohmann::json& argument);

// Whether a save from a page may add `folder` to customAsrModelDirs: nothing when it may,
// otherwise the reason (a sentence without the folder).
using ModelFolderCheck = std::function<std::expected<void, std::string>(const std::string& folder)>;

// save_config: keeps the in-memory customAsrModelDirs when the received list is empty, and
// the in-memory llmProvider, showInDock, logLevel and llmModels when the argument left those
// keys out; then save_config_internal.
//
// With `new_folder`, every folder of customAsrModelDirs that the in-memory record does not hold
// yet must pass it; a refused folder is left out, the rest of the record is saved, and the
// answer is then the error naming each refused folder (kModelFolderRefusedPrefix …).
std::expected<void, std::string> save_config(AppServices& services, AppConfig received, const GivenKeys& given = {},
                                             const ModelFolderCheck& new_folder = {});
// The command body: reads the argument `config` as an AppConfig (a read error answers
// "invalid args `config` for command `save_config`: …") and saves it.
std::expected<void, std::string> save_config_command(AppServices& services, const nlohmann::json& config,
                                                     const ModelFolderCheck& new_folder = {});

inline constexpr std::string_view kModelFolderRefusedPrefix = "CONFIG_MODEL_DIR_REFUSED: ";

// Writes the record (version set to 3) to config.json, then replaces the in-memory copy, then
// asks the model manager to release models the configuration no longer names. Never holds the
// config and model_manager locks together.
std::expected<void, std::string> save_config_internal(const AppConfig& config, AppServices& services);

// For the other writers of config.json (dictionary, account, memory): writes the in-memory
// copy in the file form under its lock.
std::expected<void, std::string> persist_config(AppServices& services);
// The same write for a caller that holds the configuration lock itself (a check, a change and
// the write as one step): `config` is the in-memory copy it holds.
std::expected<void, std::string> persist_held_config(const AppConfig& config);

// The record written to `path` in the file form with the provider keys moved to `store`.
// Errors: "Failed to write config file: …".
std::expected<void, std::string> write_config_file(const std::filesystem::path& path, const AppConfig& config,
                                                   CredentialStore& store);

// The chat-completions address of a provider: trailing "/" removed, then "/v1/chat/completions"
// for "ollama" when the base does not end in "/v1", else "/chat/completions".
std::string chat_completions_url(std::string_view provider_id, std::string_view base_url);

// Migrations A–E of a loaded record, in order; true when any changed the record.
bool migrate_config(AppConfig& config);

// Installs the provider-key rule into set_log_level's rewrite of config.json (plain keys moved
// to the credential store and written as null). Done by load_config too; safe to repeat.
void install_config_file_secrets_hook();

// Credential names of the keys of config.json and of its backup.
inline constexpr std::string_view kConfigKeyPrefix = "config.json/";
inline constexpr std::string_view kBackupKeyPrefix = "config.backup.json/";

// For tests: forgets that the version check ran, that a reset happened and that writes were
// refused in this process.
void reset_config_load_state_for_tests();

}  // namespace pelzan::config
