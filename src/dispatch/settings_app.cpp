#include "dispatch/settings_app.hpp"

namespace pelzan::dispatch {

namespace {

class PassThroughTriggerHook final : public settings::TriggerHook {
 public:
  std::optional<std::vector<std::string>> parse_custom_trigger(const std::vector<std::string>& keys) const override {
    return keys;
  }
  void store_custom_trigger(std::optional<std::vector<std::string>>) override {}
  void set_hold_trigger(std::string_view) override {}
  void set_three_finger_hold(bool) override {}
};

const std::string kAppGone = "the application has ended";

}  // namespace

std::shared_ptr<settings::TriggerHook> pass_through_trigger_hook() { return std::make_shared<PassThroughTriggerHook>(); }

FrameworkSettingsApp::FrameworkSettingsApp(const framework::App& app, Parts parts)
    : app_(app.downgrade()),
      hook_(parts.key_hook ? std::move(parts.key_hook) : pass_through_trigger_hook()),
      low_latency_(std::move(parts.apply_low_latency_mode)) {}

std::expected<std::filesystem::path, std::string> FrameworkSettingsApp::resolve_app_data_dir() const {
  auto app = app_.upgrade();
  if (!app) return std::unexpected(kAppGone);
  return app->path().app_data_dir();
}

std::expected<void, std::string> FrameworkSettingsApp::emit_to_all(std::string_view event,
                                                                   std::string payload_json) const {
  auto app = app_.upgrade();
  if (!app) return std::unexpected(kAppGone);
  return app->emit_json(event, std::move(payload_json));
}

settings::TriggerHook& FrameworkSettingsApp::key_hook() const { return *hook_; }

void FrameworkSettingsApp::apply_low_latency_mode() const {
  if (low_latency_) low_latency_();
}

}  // namespace pelzan::dispatch
