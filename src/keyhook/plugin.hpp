// The key-hook plugin "keyhook": its set-up starts the Right Ctrl hold listener; pages reach
// its seven commands as "plugin:keyhook|start_listen" and so on; it emits `keyhook:hold` and
// (while the keyboard grab runs) `keyhook:key-event`. The preferences code hands it the
// trigger preferences through set_hold_trigger, set_three_finger_hold and set_custom_trigger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/lock.hpp"
#include "framework/plugin.hpp"
#include "keyhook/grab.hpp"
#include "keyhook/hold.hpp"
#include "keyhook/trigger_spec.hpp"
#include "platform/platform.hpp"

namespace pelzan::keyhook {

struct KeyhookOptions {
  // The desktop's input; without one the listener and the grab report a failed hook.
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<const core::Clock> clock;  // the system clock when empty
  HoldListener::StartDelay hold_delay;       // a thread per press sleeping on the clock when empty
  // Cancels the dictation a hold began, for a hold found to be part of a chord after it began
  // (where the desktop tells of it late); none: the hold only ends.
  std::function<void(const framework::App&)> cancel_hold;
  // A press the desktop could not tell from a chord (sway: let go, or used with another key,
  // before its key repeat's delay), with no other key seen beside it: the user is told to hold
  // longer; `started` when its hold had begun (its dictation is then cancelled here, before the
  // hold's "up"). None: a begun one is cancelled through `cancel_hold`, and nothing is told.
  std::function<void(const framework::App&, bool started)> unheld_hold;
  // What becomes of each press as it happens (HoldListener::PressWatch), for the audio to be kept
  // from the press on. Runs on the key watch's thread under the hold lock: it must return at once.
  // None: nothing is told.
  std::function<void(const framework::App&, PressNews news, std::uint64_t press, core::SteadyTime at)> press_news;
};

// Hold-trigger kinds: 0 "fn", 1 "rightOption", 2 "dictationKey", 3 "custom".
std::string_view hold_trigger_name(std::uint8_t kind);

class KeyhookPlugin final : public framework::Plugin {
 public:
  explicit KeyhookPlugin(KeyhookOptions options);
  ~KeyhookPlugin() override;

  std::string_view name() const override { return "keyhook"; }
  std::expected<void, std::string> setup(const framework::App& app) override;
  bool invoke(std::string_view command, framework::Invocation& invocation) override;
  void shutdown() override;

  // Preferences hand-over (recorded; the trigger here is always Right Ctrl).
  void set_hold_trigger(std::string_view trigger);
  void set_three_finger_hold(bool on);
  void set_custom_trigger(const std::vector<std::string>& names);
  std::uint8_t hold_trigger() const { return hold_trigger_.load(); }
  bool three_finger_hold() const { return three_finger_.load(); }
  std::optional<CustomTrigger> custom_trigger();

  bool is_listening() const;
  // The parts, for tests and the shell.
  std::shared_ptr<HoldListener> hold_listener() const { return hold_; }
  GrabLogic& grab_logic() { return *logic_; }
  GrabRunner* grab_runner() { return runner_.get(); }

 private:
  void start_listen(const framework::App& app);
  void stop_listen();

  KeyhookOptions options_;
  std::shared_ptr<HoldListener> hold_;
  std::atomic<bool> hold_started_{false};
  std::unique_ptr<platform::InputWatch> hold_watch_;
  std::unique_ptr<platform::DesktopKeyBinding> hold_binding_;  // Right Ctrl bound on the desktop
  // A binding that waits for the user's answer (the desktop portal's) is made on a thread of its
  // own and lands here; shutdown drops it, also when it lands later.
  struct PendingBinding {
    std::mutex mutex;
    std::unique_ptr<platform::DesktopKeyBinding> binding;
    bool dropped = false;
  };
  std::shared_ptr<PendingBinding> pending_binding_;
  std::shared_ptr<GrabLogic> logic_ = std::make_shared<GrabLogic>();
  std::unique_ptr<GrabRunner> runner_;
  std::atomic<std::uint8_t> hold_trigger_{0};
  std::atomic<bool> three_finger_{false};
  core::Poisonable<std::optional<CustomTrigger>> custom_;
};

// The plugin description registered by the application's start-up.
std::shared_ptr<KeyhookPlugin> keyhook_init(KeyhookOptions options);

}  // namespace pelzan::keyhook
