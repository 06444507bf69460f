#include "keyhook/plugin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace pelzan::keyhook {
namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The member `key` of the arguments object; nothing when missing or null.
std::expected<const nlohmann::ordered_json*, std::string> member(const framework::Invocation& inv,
                                                                 std::string_view command, std::string_view key) {
  if (inv.payload.is_bytes())
    return std::unexpected(args_error(command, key,
                                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                  command, key)));
  const auto& j = inv.payload.json();
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<const nlohmann::ordered_json*, std::string> required(const framework::Invocation& inv,
                                                                   std::string_view command, std::string_view key) {
  auto m = member(inv, command, key);
  if (m && !*m) return std::unexpected(args_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  return m;
}

// Polls, while Right Ctrl is held, whether an X11 window still has the focus; once none has (a
// Wayland window took it), the hold ends as if the key had been let go.
void end_hold_when_focus_leaves_x11(std::weak_ptr<HoldListener> hold, std::weak_ptr<platform::Platform> platform,
                                    std::shared_ptr<std::atomic<bool>> watching) {
  std::thread([hold = std::move(hold), platform = std::move(platform), watching = std::move(watching)] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto h = hold.lock();
      auto p = platform.lock();
      if (!h || !p || !h->state().pressed) break;
      auto active = p->foreground().active_window();
      if (active && !*active) {
        spdlog::info("[Keyhook] the focus went to a Wayland window during the hold: the hold ends there");
        h->on_input(HoldInput::RightCtrlUp);
        break;
      }
    }
    watching->store(false);
  }).detach();
}

// The platform stamps its events on the machine's steady clock; the listener goes by its own
// clock (the system's, or a test's). What carries over is how late the event was told.
core::SteadyTime listener_time(const core::Clock& clock, std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point{}) return {};
  const auto late = std::chrono::steady_clock::now() - at;
  return clock.now() - std::max(late, std::chrono::steady_clock::duration::zero());
}

HoldInput hold_input(platform::KeyEdge edge) {
  switch (edge) {
    case platform::KeyEdge::Pressed: return HoldInput::RightCtrlDown;
    case platform::KeyEdge::Released: return HoldInput::RightCtrlUp;
    case platform::KeyEdge::Unheld: return HoldInput::RightCtrlUnheld;
    case platform::KeyEdge::Broken: return HoldInput::RightCtrlBroken;
    case platform::KeyEdge::Possible: return HoldInput::RightCtrlPossible;
    case platform::KeyEdge::Withdrawn: return HoldInput::RightCtrlWithdrawn;
  }
  return HoldInput::Ignored;
}

}  // namespace

std::string_view hold_trigger_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "rightOption";
    case 2: return "dictationKey";
    case 3: return "custom";
    default: return "fn";
  }
}

KeyhookPlugin::KeyhookPlugin(KeyhookOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = core::system_clock();
  if (options_.platform)
    runner_ = std::make_unique<GrabRunner>(logic_, options_.platform->input(), options_.platform->key_grabber());
}

KeyhookPlugin::~KeyhookPlugin() { shutdown(); }

std::shared_ptr<KeyhookPlugin> keyhook_init(KeyhookOptions options) {
  return std::make_shared<KeyhookPlugin>(std::move(options));
}

std::expected<void, std::string> KeyhookPlugin::setup(const framework::App& app) {
  // start_right_ctrl_listener: once per plugin; a failed hook never stops the application.
  if (hold_started_.exchange(true)) return {};
  spdlog::info("[Keyhook] Right Ctrl hold-to-talk listener starting");
  framework::WeakApp weak = app.downgrade();
  auto emit = [weak](std::string_view state) -> std::expected<void, std::string> {
    auto a = weak.upgrade();
    if (!a) return std::unexpected(std::string("the application has ended"));
    nlohmann::ordered_json payload;
    payload["state"] = std::string(state);
    return a->emit("keyhook:hold", payload);
  };
  hold_ = std::make_shared<HoldListener>(options_.clock, std::move(emit), options_.hold_delay);
  if (!options_.platform) {
    spdlog::error("[Keyhook] Right Ctrl listener failed: {}", "keyboard: no input source");
    hold_started_ = false;
    return {};
  }
  // Where the desktop binds keys itself (a Wayland session), the hold comes from a binding of
  // Right Ctrl there: the X11 input watch sees keys only while an X11 window has the focus.
  // Such a binding tells the press and the release of Right Ctrl alone; other keys pressed
  // meanwhile in a Wayland window are not seen by the program. The desktop tells that the key
  // was part of a chord (sway: its key repeat of the held key stopped), perhaps only once the
  // hold had begun: its dictation is then cancelled (in X11 windows the watch below still sees
  // the other keys and ends the hold before it begins).
  platform::DesktopKeys* desktop = options_.platform->desktop_keys();
  // Whether Right Ctrl comes from the desktop's binding (until then, and where it failed, the X11
  // watch tells of it in X11 windows).
  auto desktop_bound = std::make_shared<std::atomic<bool>>(false);
  if (options_.cancel_hold)
    hold_->set_cancel([weak, cancel = options_.cancel_hold] {
      if (auto a = weak.upgrade()) cancel(*a);
    });
  if (options_.unheld_hold)
    hold_->set_unheld([weak, unheld = options_.unheld_hold](bool started) {
      if (auto a = weak.upgrade()) unheld(*a, started);
    });
  if (options_.press_news)
    hold_->set_press_watch([weak, news = options_.press_news](PressNews what, std::uint64_t press, core::SteadyTime at) {
      if (auto a = weak.upgrade()) news(*a, what, press, at);
    });
  // (It hears of possible presses too: their audio is kept until the desktop tells what they were.)
  const auto on_edge = platform::DesktopKeyHandler::with_possible(
      [hold = std::weak_ptr<HoldListener>(hold_), clock = options_.clock](platform::KeyEdge edge,
                                                                         platform::DesktopKeyHandler::Time at) {
        auto h = hold.lock();
        if (!h) return;
        h->on_input(hold_input(edge), listener_time(*clock, at));
      });
  if (desktop && desktop->mechanism() == platform::TriggerMechanism::PortalShortcuts) {
    // The portal's binding may wait for the user's answer in the desktop's dialog (bounded by
    // the portal): the start goes on meanwhile, and the hold works once the user allowed it.
    pending_binding_ = std::make_shared<PendingBinding>();
    std::thread([platform = options_.platform, pending = pending_binding_, on_edge, desktop_bound] {
      auto bound = platform->desktop_keys()->bind("dictate", "Hold to dictate",
                                                  platform::KeyCombo{platform::vk::RightCtrl, false, std::nullopt}, on_edge);
      if (!bound) {
        spdlog::error("[Keyhook] Right Ctrl listener failed: {}", fmt::format("desktop binding: {}", bound.error()));
        return;
      }
      spdlog::info("[Keyhook] Right Ctrl bound through the desktop portal");
      std::unique_ptr<platform::DesktopKeyBinding> late;
      std::lock_guard lock(pending->mutex);
      if (pending->dropped) late = std::move(*bound);  // dropped after the lock is left
      else pending->binding = std::move(*bound);
      desktop_bound->store(!pending->dropped);
    }).detach();
  } else if (desktop) {
    auto bound = desktop->bind("dictate", "Hold to dictate", platform::KeyCombo{platform::vk::RightCtrl, false, std::nullopt},
                               on_edge);
    if (bound) {
      hold_binding_ = std::move(*bound);
      desktop_bound->store(true);
      // A binding of the user's own holds the key (only sway tells that): the handler stays, and
      // the key comes back to the program once a reload of sway's configuration frees it.
      if (desktop->lost_to_user("dictate"))
        spdlog::warn("[Keyhook] Right Ctrl is bound in your sway configuration; the program leaves it to you ({})",
                     desktop->lost("dictate"));
    } else {
      spdlog::error("[Keyhook] Right Ctrl listener failed: {}", fmt::format("desktop binding: {}", bound.error()));
    }
  }
  // On a Wayland session a hold seen through Xwayland loses its release when the focus moves to
  // a Wayland window meanwhile (Xwayland no longer has the keyboard): the hold ends there.
  const bool wayland = options_.platform->session().kind == platform::SessionKind::Wayland;
  auto watching_focus = std::make_shared<std::atomic<bool>>(false);
  auto watch = options_.platform->input().watch(
      platform::InputMask{true, true, false},
      [hold = std::weak_ptr<HoldListener>(hold_), desktop_bound, wayland, watching_focus, clock = options_.clock,
       platform = std::weak_ptr<platform::Platform>(options_.platform)](const platform::InputEvent& e) {
        const HoldInput input = classify_hold_input(e);
        // With the desktop's binding, the watch only tells of the other keys.
        if (desktop_bound->load() && input != HoldInput::OtherInput) return;
        if (auto h = hold.lock()) h->on_input(input, listener_time(*clock, e.at));
        if (wayland && input == HoldInput::RightCtrlDown && !watching_focus->exchange(true))
          end_hold_when_focus_leaves_x11(hold, platform, watching_focus);
      });
  if (!watch && (hold_binding_ || pending_binding_)) {
    spdlog::warn("[Keyhook] the X11 input watch is not available: {}", watch.error());
    return {};
  }
  if (!watch) {
    spdlog::error("[Keyhook] Right Ctrl listener failed: {}", fmt::format("keyboard: {}", watch.error()));
    hold_started_ = false;
    return {};
  }
  hold_watch_ = std::move(*watch);
  return {};
}

void KeyhookPlugin::shutdown() {
  hold_watch_.reset();
  hold_binding_.reset();
  if (pending_binding_) {
    std::unique_ptr<platform::DesktopKeyBinding> binding;
    {
      std::lock_guard lock(pending_binding_->mutex);
      pending_binding_->dropped = true;
      binding = std::move(pending_binding_->binding);
    }
    pending_binding_.reset();
  }
  if (runner_) {
    logic_->clear_sink();
    runner_.reset();  // stops the grab thread and joins it
  }
}

bool KeyhookPlugin::is_listening() const { return runner_ && runner_->is_listening(); }

void KeyhookPlugin::start_listen(const framework::App& app) {
  if (is_listening()) {
    spdlog::info("[Keyhook] Already listening, skipping");
    return;
  }
  logic_->should_stop = false;
  framework::WeakApp weak = app.downgrade();
  logic_->set_sink([weak](const KeyEventPayload& p) -> std::expected<void, std::string> {
    auto a = weak.upgrade();
    if (!a) return std::unexpected(std::string("the application has ended"));
    return a->emit_json("keyhook:key-event", key_event_json(p));
  });
  if (!runner_) {
    spdlog::error("[Keyhook] Grab error: {}", "no input source");
    return;
  }
  runner_->start();
}

void KeyhookPlugin::stop_listen() {
  if (!is_listening()) return;
  logic_->should_stop = true;
  runner_->stop();
  logic_->clear_sink();
}

bool KeyhookPlugin::invoke(std::string_view command, framework::Invocation& inv) {
  auto& r = inv.responder;
  if (command == "start_listen") {
    start_listen(inv.app());
    r.resolve_json("null");
  } else if (command == "stop_listen") {
    stop_listen();
    r.resolve_json("null");
  } else if (command == "is_listening") {
    r.resolve_json(is_listening() ? "true" : "false");
  } else if (command == "has_trackpad") {
    r.resolve_json("false");
  } else if (command == "set_trigger_paused") {
    auto m = required(inv, command, "paused");
    if (!m) return r.reject_message(m.error()), true;
    if (!(*m)->is_boolean()) return r.reject_message(args_error(command, "paused", "invalid type, expected a boolean")), true;
    if (hold_) hold_->set_triggers_paused((*m)->get<bool>());
    r.resolve_json("null");
  } else if (command == "set_shortcut_block") {
    auto m = required(inv, command, "shortcuts");
    if (!m) return r.reject_message(m.error()), true;
    if (!(*m)->is_array()) return r.reject_message(args_error(command, "shortcuts", "invalid type, expected a sequence")), true;
    std::vector<std::string> list;
    for (const auto& v : **m) {
      if (!v.is_string()) return r.reject_message(args_error(command, "shortcuts", "invalid type, expected a string")), true;
      list.push_back(v.get<std::string>());
    }
    logic_->set_block_rule(list);
    r.resolve_json("null");
  } else if (command == "clear_block_rule") {
    logic_->clear_block_rule();
    r.resolve_json("null");
  } else {
    return false;
  }
  return true;
}

void KeyhookPlugin::set_hold_trigger(std::string_view trigger) {
  std::uint8_t kind = trigger == "rightOption" ? 1 : trigger == "dictationKey" ? 2 : trigger == "custom" ? 3 : 0;
  hold_trigger_.exchange(kind);
  const std::uint8_t live = hold_trigger_.load();
  spdlog::info("[Keyhook] hold-to-talk trigger: requested {}, live {}", hold_trigger_name(live),
               live == 1 ? "rightOption" : "fn");
}

void KeyhookPlugin::set_three_finger_hold(bool on) {
  if (three_finger_.exchange(on) != on) spdlog::info("[Keyhook] three-finger hold {}", on ? "on" : "off");
}

void KeyhookPlugin::set_custom_trigger(const std::vector<std::string>& names) {
  std::optional<CustomTrigger> next;
  if (!names.empty()) {
    next = parse_custom_trigger(names);
    if (next) {
      std::vector<std::string> quoted;
      for (const auto& n : custom_trigger_key_names(*next)) quoted.push_back(fmt::format("\"{}\"", n));
      spdlog::info("[Keyhook] custom trigger set: [{}]", fmt::join(quoted, ", "));
    } else {
      spdlog::warn("[Keyhook] custom trigger rejected; falling back to Fn");
    }
  }
  if (auto g = custom_.lock()) **g = std::move(next);
}

std::optional<CustomTrigger> KeyhookPlugin::custom_trigger() {
  auto g = custom_.lock();
  return g ? **g : std::nullopt;
}

}  // namespace pelzan::keyhook
