#include "app/program.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/crash_report.hpp"
#include "config/log_settings.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/settings_app.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "framework/headless.hpp"
#include "keyhook/plugin.hpp"
#include "keyhook/trigger_spec.hpp"
#include "platform/platform.hpp"
#include "platform/x11.hpp"
#include "settings/settings.hpp"

namespace pelzan::app {

namespace fw = framework;

namespace {

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The preferences store's view of the key hook: the trigger parser and the live switches.
class KeyhookTriggerHook final : public settings::TriggerHook {
 public:
  explicit KeyhookTriggerHook(std::shared_ptr<keyhook::KeyhookPlugin> plugin) : plugin_(std::move(plugin)) {}

  std::optional<std::vector<std::string>> parse_custom_trigger(const std::vector<std::string>& keys) const override {
    auto trigger = keyhook::parse_custom_trigger(keys);
    if (!trigger) return std::nullopt;
    return keyhook::custom_trigger_key_names(*trigger);
  }
  void store_custom_trigger(std::optional<std::vector<std::string>> canonical_keys) override {
    plugin_->set_custom_trigger(canonical_keys ? *canonical_keys : std::vector<std::string>{});
  }
  void set_hold_trigger(std::string_view setting) override { plugin_->set_hold_trigger(setting); }
  void set_three_finger_hold(bool on) override { plugin_->set_three_finger_hold(on); }

 private:
  std::shared_ptr<keyhook::KeyhookPlugin> plugin_;
};

}  // namespace

std::string backend_choice() {
  const char* forced = std::getenv("PELZAN_BACKEND");
  if (forced != nullptr && std::string_view(forced) == "headless") return "headless";
  return display_named() ? "gtk" : "headless";
}

std::shared_ptr<platform::Platform> desktop_platform() {
  static std::once_flag once;
  static std::shared_ptr<platform::Platform> opened;
  std::call_once(once, [] {
    if (!display_named()) return;
    auto x11 = platform::open_x11_platform();
    if (x11) {
      opened = std::shared_ptr<platform::Platform>(std::move(*x11));
    } else {
      config::log_target("pelzan")->warn("[Platform] X11 desktop input is not available: {}", x11.error());
    }
  });
  return opened;
}

std::expected<RunOptions, std::string> program_run_options() {
  RunOptions options = default_run_options();
  options.backend = []() -> std::shared_ptr<fw::Backend> {
    if (backend_choice() == "gtk") return std::make_shared<fw::GtkBackend>();
    return fw::make_headless_backend();
  };
  options.keyhook = []() -> std::shared_ptr<fw::Plugin> {
    keyhook::KeyhookOptions keyhook_options;
    keyhook_options.platform = desktop_platform();
    return keyhook::keyhook_init(std::move(keyhook_options));
  };
  options.hooks.init_settings_store = [](const fw::App& app) {
    dispatch::FrameworkSettingsApp::Parts parts;
    if (auto plugin = app.plugin<keyhook::KeyhookPlugin>()) parts.key_hook = std::make_shared<KeyhookTriggerHook>(plugin);
    settings::init_settings_store(std::make_shared<dispatch::FrameworkSettingsApp>(app, std::move(parts)));
  };

  auto dispatcher = dispatch::Dispatcher::create();
  if (!dispatcher) return std::unexpected(dispatcher.error());
  options.configure = [d = *dispatcher](fw::Builder& builder) {
    builder.invoke_handler(dispatch::make_invoke_handler(d));
  };
  return options;
}

int run_program(const std::vector<std::string>& args) {
  const auto command_line = parse_command_line(args);
  if (command_line.tool_server) return run_main(args, default_run_options());
  install_crash_reporter();
  auto options = program_run_options();
  if (!options) {
    std::fprintf(stderr, "Pelzan startup refused: %s\n", options.error().c_str());
    return 1;
  }
  return run_main(args, *options);
}

}  // namespace pelzan::app
