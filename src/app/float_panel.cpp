#include "app/float_panel.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "app/state.hpp"
#include "config/log_settings.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json/format.hpp"
#include "core/runtime.hpp"
#include "framework/page_listens.hpp"

namespace pelzan::app {
namespace {

std::shared_ptr<spdlog::logger> log() { return config::log_target("pelzan::app::float_panel"); }
std::shared_ptr<spdlog::logger> anchor_log() { return config::log_target("pelzan::commands::pelzan_anchor"); }

std::atomic<std::uint64_t> g_show_generation{0};

// The payload of the last "float-panel-update" while the panel shows; nothing once it is hidden.
struct ShownState {
  std::mutex mutex;
  std::optional<std::string> payload;
};
ShownState& shown_state() {
  static ShownState s;
  return s;
}
void set_shown_state(std::optional<std::string> payload) {
  auto& s = shown_state();
  std::lock_guard g(s.mutex);
  s.payload = std::move(payload);
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
FloatPanelHooks& hooks_storage() {
  static FloatPanelHooks h;
  return h;
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::string debug_opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : std::string("None");
}
std::string debug_opt_bool(const std::optional<bool>& v) {
  return v ? std::string(*v ? "Some(true)" : "Some(false)") : std::string("None");
}
template <class N>
std::string debug_opt_int(const std::optional<N>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
std::string debug_opt_f64(const std::optional<double>& v) {
  if (!v) return "None";
  if (std::isnan(*v)) return "Some(NaN)";
  if (std::isinf(*v)) return *v > 0 ? "Some(inf)" : "Some(-inf)";
  return "Some(" + json::format_f64(*v) + ")";
}

// The visible flag of AppState; a poisoned lock (or no AppState) reads as not visible.
bool panel_visible(const framework::App& app) {
  auto state = app.try_state<AppState>();
  if (!state || !state->float_panel_visible) return false;
  auto guard = state->float_panel_visible->lock();
  return guard && **guard;
}

void set_panel_visible(const framework::App& app, bool visible) {
  auto state = app.try_state<AppState>();
  if (!state || !state->float_panel_visible) return;
  if (auto guard = state->float_panel_visible->lock()) **guard = visible;
}

void post_topmost(const framework::App& app, const framework::Window& window,
                  const std::function<void(const framework::Window&)>& hook) {
  auto run = hook ? hook : std::function<void(const framework::Window&)>(&force_overlay_topmost);
  // A failure to post (the loop has ended) is ignored.
  (void)app.run_on_main_thread([run, window] { run(window); });
}

// Steps 7 to 9 of a show: probe within the budget, choose, store.
void refresh_anchor(const framework::App& app, const FloatPanelHooks& hooks) {
  if (!hooks.probe_anchor || !hooks.choose_anchor) return;
  auto monitors = app.available_monitors();
  using ProbeAnswer = std::expected<AnchorProbeResult, std::string>;
  core::DeadlineRace<ProbeAnswer> race;
  auto probe = hooks.probe_anchor;
  app.runtime().spawn_blocking([race, probe, monitors] {
    try {
      race.complete(probe(monitors));
    } catch (const std::exception& e) {
      race.complete(std::unexpected(std::string(e.what())));
    } catch (...) {
      race.complete(std::unexpected(std::string("anchor probe failed")));
    }
  });
  const auto& clock = app.clock();
  auto answer = race.wait(clock, clock.now() + hooks.anchor_probe_budget);
  AnchorProbeResult found;
  if (answer && *answer) {
    found = std::move(**answer);
  } else {
    anchor_log()->info("[anchor] probe over budget / failed: pointer only");
  }
  auto placement = hooks.choose_anchor(found, monitors);
  anchor_log()->info("[anchor] caret={} field={} window={} pointer={} \u2192 {}", found.caret, found.field, found.window,
                     found.pointer, placement.debug);
  if (hooks.store_anchor) hooks.store_anchor(placement);
}

}  // namespace

// ---- the record -------------------------------------------------------------------------------------

std::string float_panel_state_json(const FloatPanelState& state) { return json::to_text(state); }

std::expected<FloatPanelState, std::string> float_panel_state_from_json(std::string_view text) {
  auto r = json::from_text<FloatPanelState>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string debug_form(const FloatPanelState& s) {
  std::string out = "FloatPanelState { visible: ";
  out += s.visible ? "true" : "false";
  out += ", status: " + json::debug_quote(s.status);
  out += ", scene_name: " + debug_opt_text(s.scene_name);
  out += ", text: " + debug_opt_text(s.text);
  out += ", model_id: " + debug_opt_text(s.model_id);
  out += ", device: " + debug_opt_text(s.device);
  out += ", audio_duration: " + debug_opt_f64(s.audio_duration);
  out += ", is_transcribing: " + debug_opt_bool(s.is_transcribing);
  out += ", llm_model_id: " + debug_opt_text(s.llm_model_id);
  out += ", has_llm_profile: " + debug_opt_bool(s.has_llm_profile);
  out += ", text_len: " + debug_opt_int(s.text_len);
  out += ", skip_llm: " + debug_opt_bool(s.skip_llm);
  out += ", segment_transcribe: " + debug_opt_bool(s.segment_transcribe);
  out += ", session: " + debug_opt_int(s.session);
  out += " }";
  return out;
}

// ---- hooks and the counter --------------------------------------------------------------------------

FloatPanelHooks float_panel_hooks() {
  std::lock_guard g(hooks_mutex());
  return hooks_storage();
}

void update_float_panel_hooks(const std::function<void(FloatPanelHooks&)>& change) {
  std::lock_guard g(hooks_mutex());
  change(hooks_storage());
}

std::uint64_t float_panel_show_generation() { return g_show_generation.load(); }

void reset_float_panel_for_tests() {
  {
    std::lock_guard g(hooks_mutex());
    hooks_storage() = FloatPanelHooks{};
  }
  g_show_generation.store(0);
  set_shown_state(std::nullopt);
}

std::expected<framework::EventListener, std::string> tell_reloaded_float_panel(const framework::App& app) {
  return framework::watch_page_listens(app, "float-panel-update", [weak = app.downgrade()](const framework::Event& e) {
    auto payload = e.payload_json();
    if (!payload || !payload->is_object() || payload->value("window", std::string()) != kFloatPanelLabel) return;
    auto a = weak.upgrade();
    if (!a || !panel_visible(*a)) return;
    std::optional<std::string> shown;
    {
      auto& s = shown_state();
      std::lock_guard g(s.mutex);
      shown = s.payload;
    }
    if (!shown) return;
    log()->info("[show_float_panel] the panel's page listens again: it is sent the state it shows");
    if (auto r = a->emit_json_to(framework::EventTarget::window(std::string(kFloatPanelLabel)), "float-panel-update",
                                 std::move(*shown));
        !r)
      log()->warn("[show_float_panel] the reloaded panel was not sent its state: {}", r.error());
  });
}

// ---- show --------------------------------------------------------------------------------------------

std::expected<void, std::string> show_float_panel(const framework::App& app, const FloatPanelState& state) {
  const auto hooks = float_panel_hooks();
  log()->info("[show_float_panel] ===== START =====");
  log()->info("[show_float_panel] Received state: {}", debug_form(state));
  log()->info("[show_float_panel] STATUS: {}", state.status);
  log()->info("[show_float_panel] model_id: {}, device: {}, audio_duration: {}, is_transcribing: {}",
              debug_opt_text(state.model_id), debug_opt_text(state.device), debug_opt_f64(state.audio_duration),
              debug_opt_bool(state.is_transcribing));

  g_show_generation.fetch_add(1);

  const bool recording = state.status == "recording";
  if (recording) {
    if (hooks.close_pick_if_open) hooks.close_pick_if_open(app);
    if (hooks.put_away_review_card) hooks.put_away_review_card(app);
  }

  const std::string payload = float_panel_state_json(state);
  if (hooks.onboarding_practice_active && hooks.onboarding_practice_active()) {
    auto r = app.emit_json_to(framework::EventTarget::window(std::string(kMainWindowLabel)), "onboarding-voice-state",
                              payload);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  auto window = app.get_window(kFloatPanelLabel);
  if (!window) return std::unexpected(std::string("Float panel window not found"));
  log()->info("[show_float_panel] Float panel window found");

  if (recording || !panel_visible(app)) refresh_anchor(app, hooks);

  set_shown_state(payload);
  if (auto r = app.emit_json_to(framework::EventTarget::window(std::string(kFloatPanelLabel)), "float-panel-update",
                                payload);
      !r)
    return std::unexpected("Failed to emit float panel update: " + r.error());
  log()->info("[show_float_panel] Event emitted to float-panel window");

  if (auto state_ptr = app.try_state<AppState>(); state_ptr && state_ptr->audio_capture) {
    bool empty = false;
    {
      auto slot = state_ptr->audio_capture->lock();
      if (!slot) return std::unexpected(slot.error());
      empty = !(*slot)->has_value();
    }
    if (empty) {
      log()->info("[show_float_panel] 首次显示浮动面板，异步预初始化音频捕获...");
      if (hooks.preinit_audio_capture) {
        auto preinit = hooks.preinit_audio_capture;
        app.runtime().spawn_blocking([preinit, weak = app.downgrade()] {
          auto a = weak.upgrade();
          if (!a) return;
          if (auto r = preinit(*a); !r) log()->warn("[show_float_panel] audio capture pre-initialisation failed: {}", r.error());
        });
      }
    }
  }

  if (panel_visible(app)) {
    log()->info("Float panel already visible, keeping current height, only updating state");
    post_topmost(app, *window, hooks.force_topmost);
  } else {
    auto shown = hooks.show_noactivate ? hooks.show_noactivate(app, *window) : place_and_show_float_panel(app, *window);
    if (!shown) return std::unexpected(shown.error());
  }
  log()->info("Float panel shown successfully");
  return {};
}

// ---- hide --------------------------------------------------------------------------------------------

std::expected<void, std::string> hide_float_panel(const framework::App& app, std::optional<std::string> reason) {
  const std::string why = reason.value_or("unknown");
  const auto hooks = float_panel_hooks();
  if (hooks.review_card_open && hooks.review_card_open()) {
    if (why == "esc-cancel") {
      log()->info("[HIDE] esc-cancel while the confirm card is open: cancel the review");
      if (hooks.cancel_review_on_esc) hooks.cancel_review_on_esc(app);
    } else {
      log()->info("[HIDE] hide_float_panel({}) ignored: the confirm card is open", why);
    }
    return {};
  }
  (void)app.emit_json_to(framework::EventTarget::window(std::string(kMainWindowLabel)), "onboarding-voice-idle", "null");
  log()->info("[HIDE] hide_float_panel called by: {}", why);
  return emit_float_panel_hide(app, why);
}

std::expected<void, std::string> emit_float_panel_hide(const framework::App& app, std::string_view reason) {
  const std::uint64_t generation = g_show_generation.load();
  const auto hooks = float_panel_hooks();
  if (hooks.end_ff_mode) hooks.end_ff_mode(app);

  std::string payload = "{\"reason\":" + json::quote_json(reason) + "}";
  if (auto r = app.emit_json_to(framework::EventTarget::window(std::string(kFloatPanelLabel)), "float-panel-hide",
                                std::move(payload));
      !r)
    return std::unexpected("Failed to emit float panel hide: " + r.error());

  // The page clears its content 150 ms (420 ms) after the event; the window goes 16 ms later.
  app.clock().sleep_for(reason == "empty-recognition" ? kHideDelayEmptyRecognition : kHideDelay);

  if (g_show_generation.load() != generation) return {};  // a newer show owns the panel

  if (auto window = app.get_window(kFloatPanelLabel)) {
    (void)window->set_size(framework::LogicalSize{1, 1});
    if (auto r = window->hide(); !r) return std::unexpected("Failed to hide float panel: " + r.error());
  }
  set_panel_visible(app, false);
  set_shown_state(std::nullopt);
  log()->info("[HIDE] Float panel hidden (caller: {})", reason);
  return {};
}

// ---- placing and showing -------------------------------------------------------------------------------

std::vector<MonitorArea> monitor_areas(const std::vector<framework::Monitor>& monitors) {
  std::vector<MonitorArea> out;
  out.reserve(monitors.size());
  auto rect = [](const framework::Rect& r) {
    return PixelRect{r.position.x, r.position.y, saturate_i32(std::int64_t{r.size.width}),
                     saturate_i32(std::int64_t{r.size.height})};
  };
  for (const auto& m : monitors) out.push_back(MonitorArea{rect(m.area), rect(m.work_area), m.primary});
  return out;
}

std::optional<framework::Monitor> float_panel_monitor(const framework::App& app) {
  const auto monitors = app.available_monitors();
  const auto areas = monitor_areas(monitors);
  const auto primary = app.primary_monitor();
  const double s = primary ? primary->scale_factor : 1.0;
  const MonitorArea* chosen =
      state::float_panel_monitor(areas, load_float_panel_position(), saturate_i32(kPanelLogicalWidth * s));
  if (!chosen) return std::nullopt;
  return monitors[static_cast<std::size_t>(chosen - areas.data())];
}

void force_overlay_topmost(const framework::Window& window) {
  if (auto r = window.set_always_on_top(true); !r) {
    config::log_target("pelzan")->warn("[force_overlay_topmost] Failed to get window handle: {}", r.error());
    return;
  }
  config::log_target("pelzan")->info("[force_overlay_topmost] Window set as topmost via X11 (_NET_WM_STATE_ABOVE)");
}

std::expected<void, std::string> place_and_show_float_panel(const framework::App& app, const framework::Window& window) {
  if (auto primary = app.primary_monitor()) {
    const double s = primary->scale_factor;
    const std::int32_t w = saturate_i32(kPanelLogicalWidth * s);
    const std::int32_t h = saturate_i32(kPanelLogicalHeight * s);
    (void)window.set_size(framework::LogicalSize{double(kPanelLogicalWidth), double(kPanelLogicalHeight)});
    auto areas = monitor_areas(app.available_monitors());
    auto placement = clamp_float_panel_position(areas, load_float_panel_position(), w, h);
    std::int64_t x = 0, top = 0;
    if (placement) {
      x = placement->x;
      top = std::int64_t{placement->bottom} - h;
    } else {
      const std::int64_t mw = primary->area.size.width, mh = primary->area.size.height;
      x = primary->area.position.x + (mw - w) / 2;
      top = primary->area.position.y + mh - 80 - h;
    }
    (void)window.set_position(framework::PhysicalPosition{saturate_i32(x), saturate_i32(top)});
    log()->info("Float panel positioned at: x={}, y={}, height={}px (logical), scale_factor={}", x, top,
                kPanelLogicalHeight, s);
  }
  if (auto r = window.show_without_focus(); !r) return std::unexpected("Failed to show float panel: " + r.error());
  post_topmost(app, window, float_panel_hooks().force_topmost);
  log()->info("[show_float_panel] Float panel shown successfully");
  set_panel_visible(app, true);
  return {};
}

framework::WindowConfig float_panel_window_config(std::string data_directory) {
  framework::WindowConfig panel;
  panel.label = std::string(kFloatPanelLabel);
  panel.url = "float.html";
  panel.title = "Pelzan";
  panel.inner_size = {480, 40};
  panel.position = framework::Position(framework::LogicalPosition{0, 0});
  panel.resizable = false;
  panel.decorations = false;
  panel.transparent = true;
  panel.shadow = false;
  panel.visible = false;
  panel.always_on_top = true;
  panel.skip_taskbar = true;
  panel.focusable = false;
  panel.focus_on_show = false;
  panel.data_directory = std::move(data_directory);
  // Loaded from start-up to exit and drawn in by every dictation: its memory must stay within a
  // band over weeks (its script heap is collected whole each time).
  panel.bounded_script_memory = true;
  return panel;
}

// ---- position commands ----------------------------------------------------------------------------------

std::expected<void, std::string> save_float_panel_position(const framework::App& app) {
  auto window = app.get_window(kFloatPanelLabel);
  if (!window) return std::unexpected(std::string("Float panel window not found"));
  auto pos = window->outer_position();
  if (!pos) return std::unexpected(pos.error());
  auto size = window->outer_size();
  if (!size) return std::unexpected(size.error());
  auto scale = window->scale_factor();
  if (!scale) return std::unexpected(scale.error());
  const auto hooks = float_panel_hooks();
  const bool below = hooks.surface_below && hooks.surface_below();
  const double s = *scale > 0 ? *scale : 1.0;

  std::int64_t h = size->height;
  if (below) h = saturate_i32(std::round(kPanelLogicalHeight * s));
  if (hooks.set_anchor_position) {
    if (below) hooks.set_anchor_position(pos->x / s, pos->y / s);
    else hooks.set_anchor_position(pos->x / s, (double(pos->y) + double(size->height)) / s - kPanelLogicalHeight);
  }
  FloatPanelPosition record{pos->x, saturate_i32(std::int64_t{pos->y} + h)};
  return store_float_panel_position(record);
}

std::expected<void, std::string> reset_float_panel_position(const framework::App& app) {
  auto window = app.get_window(kFloatPanelLabel);
  if (!window) return std::unexpected(std::string("Float panel window not found"));
  auto size = window->outer_size();
  if (!size) return std::unexpected(size.error());
  const std::int32_t w = saturate_i32(std::int64_t{size->width});
  const std::int32_t h = saturate_i32(std::int64_t{size->height});
  auto placement = clamp_float_panel_position(monitor_areas(app.available_monitors()), std::nullopt, w, h);
  if (!placement) return std::unexpected(std::string("Primary monitor not found"));
  if (auto r = window->set_position(framework::PhysicalPosition{placement->x, saturate_i32(std::int64_t{placement->bottom} - h)});
      !r)
    return std::unexpected(r.error());
  return save_float_panel_position(app);
}

}  // namespace pelzan::app
