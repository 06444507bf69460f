// The preferences store's view of the running application (settings::SettingsApp) over the
// framework's App: the application data directory from the framework's path resolver,
// events to every window through App::emit, and the key hook and the capture side's
// low-latency switch as the shell hands them over.
//
// Until the key-hook plugin exists, the stand-in hook passes a custom trigger through
// unchanged (so a stored trigger is kept, never cleared) and applies nothing.
#pragma once

#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "settings/settings.hpp"

namespace pelzan::dispatch {

class FrameworkSettingsApp final : public settings::SettingsApp {
 public:
  struct Parts {
    std::shared_ptr<settings::TriggerHook> key_hook;  // nothing: the pass-through stand-in
    std::function<void()> apply_low_latency_mode;     // nothing: no capture side yet
  };

  // Keeps only a weak handle: the store may hold this for the life of the process.
  explicit FrameworkSettingsApp(const framework::App& app, Parts parts = {});

  std::expected<std::filesystem::path, std::string> resolve_app_data_dir() const override;
  std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload_json) const override;
  settings::TriggerHook& key_hook() const override;
  void apply_low_latency_mode() const override;

 private:
  framework::WeakApp app_;
  std::shared_ptr<settings::TriggerHook> hook_;
  std::function<void()> low_latency_;
};

// A trigger hook that accepts every custom trigger as it is and applies nothing.
std::shared_ptr<settings::TriggerHook> pass_through_trigger_hook();

}  // namespace pelzan::dispatch
