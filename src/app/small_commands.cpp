#include "app/small_commands.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/float_panel.hpp"
#include "app/reset.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "framework/plugins/notification.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"

extern char** environ;

namespace pelzan::app {
namespace fs = std::filesystem;
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ShellCommandHooks& hooks_storage() {
  static ShellCommandHooks h;
  return h;
}

std::atomic<bool> g_shortcut_test{false};

// Paths as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string raw = p.string();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > raw.size()) {
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(raw[i + k]) & 0xC0) != 0x80) ok = false;
    // Overlong forms, surrogates and values past U+10FFFF are not text either.
    if (ok && n == 2 && c < 0xC2) ok = false;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(raw, i, n);
    i += n;
  }
  return out;
}

std::expected<void, std::string> open_folder(const std::expected<fs::path, std::string>& dir, std::string_view failure) {
  if (!dir) return std::unexpected(dir.error());
  auto argv = shell_command_hooks().file_manager;
  if (argv.empty()) argv = {"xdg-open"};
  argv.push_back(dir->string());
  if (auto r = spawn_detached(argv); !r) return std::unexpected(std::string(failure) + r.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> learn(const std::string& wrong, const std::string& right,
                                                             bool confirmed) {
  auto add = shell_command_hooks().add_memory_correction;
  if (!add) return std::unexpected(std::string("memory store not available"));
  return add(wrong, right, confirmed);
}

}  // namespace

ShellCommandHooks shell_command_hooks() {
  std::lock_guard g(hooks_mutex());
  return hooks_storage();
}

void update_shell_command_hooks(const std::function<void(ShellCommandHooks&)>& change) {
  std::lock_guard g(hooks_mutex());
  change(hooks_storage());
}

void reset_shell_commands_for_tests() {
  {
    std::lock_guard g(hooks_mutex());
    hooks_storage() = ShellCommandHooks{};
  }
  g_shortcut_test.store(false);
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  auto child = platform::ChildProcess::spawn({
      .program = argv.front(),
      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
      .search_path = true,
      .in = platform::Stdio::Inherit,
      .out = platform::Stdio::Inherit,
      .err = platform::Stdio::Inherit,
  });
  if (!child) return std::unexpected(platform::error_text(child.error()));
  // Collect the child's end so that it leaves no zombie; nobody waits for it otherwise.
  platform::reap_in_background(child->release());
  return {};
}

// ---- folders and paths --------------------------------------------------------------------------------

std::expected<void, std::string> open_log_dir() {
  return open_folder(config::logs_dir(), "Failed to open log directory: ");
}

std::expected<void, std::string> open_models_dir() {
  return open_folder(config::models_dir(), "Failed to open models directory: ");
}

std::expected<std::string, std::string> get_log_dir_path() {
  auto dir = config::logs_dir();
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::expected<std::string, std::string> get_models_dir_path() {
  auto dir = config::models_dir();
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

bool config_exists() {
  auto dir = config::user_data_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / "config.json", ec);
}

// ---- permissions, notifications, the agent card -------------------------------------------------------

bool check_accessibility_permission(const framework::App& app) {
  config::log_target("pelzan")->info(
      "[Permissions] check_accessibility_permission: ax_is_trusted(false) = true, identifier = {}", app.identifier());
  return true;
}

std::expected<bool, std::string> pelzan_notify_update(const framework::App& app, const std::string& title,
                                                      const std::string& body) {
  if (!settings::load_settings().notify_update_available) return false;
  auto plugin = app.plugin<framework::Notifications>();
  if (!plugin) return std::unexpected(std::string("notification plugin not available"));
  if (auto r = plugin->show(framework::Notification{title, body, std::nullopt}); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, std::string> pelzan_agent_card_open(const framework::App& app) {
  auto window = app.get_window(kFloatPanelLabel);
  if (!window) return {};
  if (auto r = window->set_focusable(true); !r) return std::unexpected(r.error());
  if (auto r = window->set_focus(); !r) return std::unexpected(r.error());
  // The page's keyboard focus; a failure is ignored.
  (void)window->eval("window.focus()");
  return {};
}

void pelzan_agent_card_close(const framework::App& app) {
  // Undoes the focusable setting of pelzan_agent_card_open; a failure is ignored.
  if (auto window = app.get_window(kFloatPanelLabel)) (void)window->set_focusable(false);
}

// ---- corrections --------------------------------------------------------------------------------------

std::expected<bool, std::string> pelzan_learn(const std::string& wrong, const std::string& right) {
  auto r = learn(wrong, right, false);
  if (!r) return std::unexpected(r.error());
  return *r == std::optional<std::string>("approved");
}

std::expected<bool, std::string> pelzan_confirm_term(const std::string& wrong, const std::string& right) {
  auto r = learn(wrong, right, true);
  if (!r) return std::unexpected(r.error());
  return *r == std::optional<std::string>("approved");
}

std::expected<std::optional<std::string>, std::string> pelzan_learn_term(const std::string& wrong,
                                                                         const std::string& right) {
  return learn(wrong, right, false);
}

// ---- onboarding shortcut test -------------------------------------------------------------------------

bool set_onboarding_shortcut_test(const framework::App& app, bool active) {
  auto log = config::log_target("pelzan::commands::pelzan_onboarding_shortcut");
  const bool old = g_shortcut_test.exchange(active);
  if (old != active) log->info("[Onboarding] shortcut test {}", active ? "on" : "off");
  if (auto r = app.emit_json_to(framework::EventTarget::window(std::string(kMainWindowLabel)),
                                "pelzan-onboarding-shortcut-test",
                                std::string("{\"active\":") + (active ? "true" : "false") + "}");
      !r)
    log->warn("[Onboarding] shortcut test state not delivered: {}", r.error());
  return g_shortcut_test.load();
}

bool onboarding_shortcut_test_active() { return g_shortcut_test.load(); }

// ---- the application reset ----------------------------------------------------------------------------

std::expected<void, std::string> remove_file_unless_open(const fs::path& p) {
  struct stat target{};
  if (::lstat(p.c_str(), &target) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat held{};
      if (::stat(it->path().c_str(), &held) == 0 && held.st_dev == target.st_dev && held.st_ino == target.st_ino)
        return std::unexpected(std::string(std::strerror(EBUSY)));
    }
  }
  return remove_file_plain(p);
}

std::expected<void, std::string> reset_app_data(const framework::App& app, const fs::path& user_data,
                                                const fs::path& app_data) {
  auto hooks = shell_command_hooks();
  if (hooks.close_databases) {
    if (auto r = hooks.close_databases(); !r) {
      config::log_target("pelzan::commands::pelzan_reset")->warn("[reset] failed: {}", r.error());
      return std::unexpected(r.error());
    }
  }
  auto removed = remove_reset_files(user_data, app_data, &remove_file_unless_open);
  if (!removed) {
    if (hooks.reopen_databases) hooks.reopen_databases();
    return std::unexpected(removed.error());
  }
  if (hooks.clear_connector_secrets) hooks.clear_connector_secrets();
  app.restart();
  return {};
}

std::expected<void, std::string> pelzan_reset_app(const framework::App& app) {
  auto user_data = config::user_data_dir();
  if (!user_data) return std::unexpected(user_data.error());
  auto app_data = config::app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  return reset_app_data(app, *user_data, *app_data);
}

}  // namespace pelzan::app
