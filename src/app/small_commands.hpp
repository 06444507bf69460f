// The shell's small commands: folder paths and opening them in the desktop's file manager, the
// configuration check, the permission and notification answers, the agent card's focus, the
// user's corrections handed to the memory store and the onboarding shortcut test. Beside them
// the application reset (erase the local data, then restart).
//
// The memory store, the databases and the connector secrets belong to modules above the shell;
// they reach these commands through ShellCommandHooks, installed at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace pelzan::app {

struct ShellCommandHooks {
  // The memory store's add_memory_correction: answers the learned item's status ("approved"
  // or "pending"), nothing when nothing was learned, or the store's error text.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string& wrong, const std::string& right,
                                                                       bool confirmed)>
      add_memory_correction;
  // Before the reset removes its files: every store that keeps a database or a listed file
  // open closes it and opens nothing until the restart. An error stops the reset.
  std::function<std::expected<void, std::string>()> close_databases;
  // A reset that failed after close_databases: the stores may open their files again.
  std::function<void()> reopen_databases;
  // After the files are gone: the connector secrets of every catalogue connector (its id and
  // "mcp." + id) and the connector context cache.
  std::function<void()> clear_connector_secrets;
  // The program that shows a folder in the desktop's file manager, started with the folder as
  // its last argument; empty: "xdg-open".
  std::vector<std::string> file_manager;
};

ShellCommandHooks shell_command_hooks();
void update_shell_command_hooks(const std::function<void(ShellCommandHooks&)>& change);
// For tests: hooks and the onboarding flag back to their start.
void reset_shell_commands_for_tests();

// Starts `argv` (looked up on PATH, no shell) detached: its end is collected in the
// background and never waited for by the caller. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Commands.
std::expected<void, std::string> open_log_dir();
std::expected<void, std::string> open_models_dir();
std::expected<std::string, std::string> get_log_dir_path();
std::expected<std::string, std::string> get_models_dir_path();
bool config_exists();
bool check_accessibility_permission(const framework::App& app);
std::expected<bool, std::string> pelzan_notify_update(const framework::App& app, const std::string& title,
                                                      const std::string& body);
std::expected<void, std::string> pelzan_agent_card_open(const framework::App& app);
// Makes the floating panel not focusable again (when it exists); answers null.
void pelzan_agent_card_close(const framework::App& app);
std::expected<bool, std::string> pelzan_learn(const std::string& wrong, const std::string& right);
std::expected<bool, std::string> pelzan_confirm_term(const std::string& wrong, const std::string& right);
std::expected<std::optional<std::string>, std::string> pelzan_learn_term(const std::string& wrong,
                                                                         const std::string& right);
bool set_onboarding_shortcut_test(const framework::App& app, bool active);
bool onboarding_shortcut_test_active();

// pelzan_reset_app: the stores close their files, the listed files of the two directories go
// (stopping at the first failure), the connector secrets are cleared and the application
// restarts. On failure nothing after the failing file happens and there is no restart.
std::expected<void, std::string> pelzan_reset_app(const framework::App& app);
// The same over given directories (the command resolves them first).
std::expected<void, std::string> reset_app_data(const framework::App& app, const std::filesystem::path& user_data,
                                                const std::filesystem::path& app_data);

// Removes one reset file, refusing (with the system's "Device or resource busy") a file that
// this process still holds open: unlinking it would succeed and leave the holder writing to a
// removed file.
std::expected<void, std::string> remove_file_unless_open(const std::filesystem::path& p);

}  // namespace pelzan::app
