#include "delivery/commands.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <mutex>

#include "delivery/paste.hpp"
#include "delivery/text_util.hpp"
#include "framework/app.hpp"

namespace pelzan::delivery {

namespace {

struct EventsSlot {
  std::mutex mutex;
  UsageEvents events;
};
EventsSlot& events_slot() {
  static EventsSlot s;
  return s;
}

// Held weakly: the handle must not keep the application alive (an application that ended is
// replaced by the next one that delivers).
struct PickApp {
  std::mutex mutex;
  std::optional<framework::WeakApp> app;
};
PickApp& pick_app() {
  static PickApp p;
  return p;
}

}  // namespace

void set_usage_events(UsageEvents events) {
  auto& s = events_slot();
  std::lock_guard l(s.mutex);
  s.events = std::move(events);
}

const UsageEvents& usage_events() {
  // Installed once at start-up (and by tests before they run); read without the lock after.
  return events_slot().events;
}

void remember_pick_app(const framework::App& app) {
  auto& p = pick_app();
  std::lock_guard l(p.mutex);
  if (!p.app || !p.app->upgrade()) p.app = app.downgrade();
}

std::optional<framework::App> pick_app_handle() {
  auto& p = pick_app();
  std::lock_guard l(p.mutex);
  if (!p.app) return std::nullopt;
  return p.app->upgrade();
}

namespace {

ForegroundOwner owner_of(const std::optional<platform::WindowInfo>& active) {
  ForegroundOwner owner;
  if (!active) return owner;
  owner.pid = active->pid;
  owner.foreign = owner.pid != 0 && owner.pid != static_cast<std::uint32_t>(::getpid());
  return owner;
}

}  // namespace

ForegroundOwner foreground_owner(const framework::App& app) {
  auto d = clipboard_delivery(app);
  if (!d) return {};
  auto active = d->platform().foreground().active_window();
  if (!active) return {};
  return owner_of(*active);
}

std::expected<void, std::string> simulate_input(const framework::App& app, const std::string& text) {
  return paste_text_via_clipboard(app, text);
}

std::expected<void, std::string> pelzan_deliver(const framework::App& app, const DeliverRequest& request) {
  remember_pick_app(app);
  auto d = clipboard_delivery(app);
  std::optional<platform::WindowInfo> active;
  if (d) {
    if (auto asked = d->platform().foreground().active_window(); asked) active = std::move(*asked);
  }
  const ForegroundOwner owner = owner_of(active);
  const UsageEvents& events = usage_events();
  if (events.begin_dictation_record) (void)events.begin_dictation_record(request.scene_id, owner.foreign, owner.pid);
  if (events.arm_fallback_watch) events.arm_fallback_watch(kFallbackWatchMs);

  // A dictation that continues the last one in its field is joined to it by a space (see
  // continuation.hpp); the history keeps the text as recognised.
  const platform::WindowId window = active ? active->id : 0;
  std::string joined;
  if (d) joined = std::string(d->continuation().before(window, request.text, d->pastes()));
  joined += request.text;
  auto pasted = paste_text_via_clipboard(app, joined);
  if (!pasted) return pasted;
  if (d) d->continuation().landed(window, request.text, d->pastes());

  if (events.touch_dictation_record) events.touch_dictation_record();
  nlohmann::json fields = nlohmann::json::object();
  fields["selectionChars"] = static_cast<std::uint64_t>(count_chars(request.text));
  fields["speechSecs"] = request.speech_secs;
  if (events.record_dictation_event) events.record_dictation_event("dictation", fields);
  return {};
}

}  // namespace pelzan::delivery
