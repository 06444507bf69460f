// The floating panel: the always-on-top window "float-panel" that shows the state of the
// current dictation. Its state record FloatPanelState (argument of show_float_panel and payload
// of "float-panel-update"), the process-wide show counter that lets a newer show win over an
// older hide, the show and hide routines, and the two position commands.
//
// What the panel needs of modules that sit above it (the review card, the pick window, the
// anchor probe, feed-forward mode, the capture pre-initialisation, the onboarding practice
// flag) reaches it through FloatPanelHooks, installed by those modules or by the shell at
// start-up. A hook left empty means "that module is not there": nothing to close, no card
// open, no anchor probe, and so on.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/panel_position.hpp"
#include "core/json/codec.hpp"
#include "framework/app.hpp"

namespace pelzan::app {

inline constexpr std::string_view kFloatPanelLabel = "float-panel";
inline constexpr std::string_view kMainWindowLabel = "main";

// The panel's size while it shows a dictation, in logical pixels.
inline constexpr std::int32_t kPanelLogicalWidth = 480;
inline constexpr std::int32_t kPanelLogicalHeight = 76;

// What the panel shows. Written with all fourteen keys (absent values as null); read with
// `visible` and `status` required and every other key optional.
struct FloatPanelState {
  bool visible = false;
  std::string status;
  std::optional<std::string> scene_name;
  std::optional<std::string> text;
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<double> audio_duration;
  std::optional<bool> is_transcribing;
  std::optional<std::string> llm_model_id;
  std::optional<bool> has_llm_profile;
  std::optional<std::uint32_t> text_len;
  std::optional<bool> skip_llm;
  std::optional<bool> segment_transcribe;
  std::optional<std::uint64_t> session;
};

// The record's compact JSON (the event payload).
std::string float_panel_state_json(const FloatPanelState& state);
// Reads a command argument; the error is the record reader's text.
std::expected<FloatPanelState, std::string> float_panel_state_from_json(std::string_view text);
// The form the logs show: FloatPanelState { visible: true, status: "recording", scene_name: None, … }.
std::string debug_form(const FloatPanelState& state);

// ---- the anchor probe (its logic belongs to the voice-editing module) --------------------------

// What one probe found; `data` is the probe's own record, opaque here. An empty probe finds
// nothing.
struct AnchorProbeResult {
  // A declared constructor keeps the record from being constructible from any one value
  // through `std::any` (which would make traits of std::expected<AnchorProbeResult, E> ask
  // about themselves).
  AnchorProbeResult() = default;

  std::any data;
  bool caret = false;
  bool field = false;
  bool window = false;
  bool pointer = false;
};

// The placement chosen from a probe; `debug` is its form for the log line.
struct AnchorPlacement {
  std::any data;
  std::string debug;
};

// The budget of one anchor probe; a probe that ends later is not used.
inline constexpr std::chrono::milliseconds kAnchorProbeBudget{180};
// How long a hide waits between "float-panel-hide" and hiding the window.
inline constexpr std::chrono::milliseconds kHideDelay{166};
inline constexpr std::chrono::milliseconds kHideDelayEmptyRecognition{436};

struct FloatPanelHooks {
  // True while the onboarding practice page mirrors the panel in the main window.
  std::function<bool()> onboarding_practice_active;
  // A status "recording" starts a new dictation: fold an open pick window, put away an open
  // review card.
  std::function<void(const framework::App&)> close_pick_if_open;
  std::function<void(const framework::App&)> put_away_review_card;
  // True while the review (confirm) card is open in the panel.
  std::function<bool()> review_card_open;
  // "esc-cancel" while the review card is open: close the card and its draft session.
  std::function<void(const framework::App&)> cancel_review_on_esc;
  // The panel is being hidden: feed-forward mode closes its open word card and returns the
  // surface to the pill; its session stays open.
  std::function<void(const framework::App&)> end_ff_mode;
  // The panel surface's `below` flag: the panel opens below its anchor and grows downwards
  // (its top edge is the pill's top).
  std::function<bool()> surface_below;
  // Stores the panel's logical anchor point.
  std::function<void(double x, double y)> set_anchor_position;
  // The anchor probe; runs on a blocking worker with the monitors and their work areas.
  std::function<std::expected<AnchorProbeResult, std::string>(const std::vector<framework::Monitor>&)> probe_anchor;
  // How long a show waits for the probe before it goes on without it.
  std::chrono::milliseconds anchor_probe_budget = kAnchorProbeBudget;
  // Chooses the anchor placement from a probe and the monitors.
  std::function<AnchorPlacement(const AnchorProbeResult&, const std::vector<framework::Monitor>&)> choose_anchor;
  // Stores the chosen placement as the current one (under the anchor state's lock).
  std::function<void(const AnchorPlacement&)> store_anchor;
  // The capture pre-initialisation; started as a task of its own on the first show.
  std::function<std::expected<void, std::string>(const framework::App&)> preinit_audio_capture;
  // Places and shows the panel without taking the focus and sets the visible flag; empty:
  // place_and_show_float_panel below.
  std::function<std::expected<void, std::string>(const framework::App&, const framework::Window&)> show_noactivate;
  // Makes the panel topmost again without moving or activating it (runs on the UI thread);
  // empty: force_overlay_topmost below.
  std::function<void(const framework::Window&)> force_topmost;
};

// The installed hooks (a copy).
FloatPanelHooks float_panel_hooks();
// Changes the installed hooks under their lock: update_float_panel_hooks([](auto& h) { h.x = …; }).
void update_float_panel_hooks(const std::function<void(FloatPanelHooks&)>& change);

// The show counter: raised by every show_float_panel; a hide completes only when it did not
// move while the hide waited.
std::uint64_t float_panel_show_generation();

// For tests: hooks, counter and the state shown back to their start.
void reset_float_panel_for_tests();

// The panel's page loaded again (its web process died, perhaps during a hold) starts empty: once
// it listens to "float-panel-update" while the panel is shown, it is sent the state last shown,
// so that the pill is back at once. Dropping the handle ends the watch.
[[nodiscard]] std::expected<framework::EventListener, std::string> tell_reloaded_float_panel(const framework::App& app);

// ---- commands and operations ---------------------------------------------------------------------

// show_float_panel: answers success or an error text ("Float panel window not found", …).
std::expected<void, std::string> show_float_panel(const framework::App& app, const FloatPanelState& state);
// hide_float_panel: the reason defaults to "unknown"; held back while the review card is open.
std::expected<void, std::string> hide_float_panel(const framework::App& app, std::optional<std::string> reason);
// Hides the panel with a reason: "float-panel-hide", the 166 ms (436 ms for
// "empty-recognition") wait on the application's clock, then the window unless a newer show
// came in between. Blocks the calling thread for the wait.
std::expected<void, std::string> emit_float_panel_hide(const framework::App& app, std::string_view reason);

// The default show without activation: the placement of the saved position (or the default
// spot), the window shown without focus, topmost, the visible flag set.
std::expected<void, std::string> place_and_show_float_panel(const framework::App& app, const framework::Window& window);

// The window `float-panel` as the start-up creates it (float.html, 480 x 40, hidden, on top,
// without focus, decorations or a taskbar entry; not resizable by the user), its webview data
// in `data_directory`.
framework::WindowConfig float_panel_window_config(std::string data_directory);
// The default topmost step.
void force_overlay_topmost(const framework::Window& window);

// The monitors as the placement rule takes them.
std::vector<MonitorArea> monitor_areas(const std::vector<framework::Monitor>& monitors);
// The monitor the panel shows on: the one its saved position lies on, else the primary one;
// nothing when the desktop lists no monitor.
std::optional<framework::Monitor> float_panel_monitor(const framework::App& app);

// save_float_panel_position / reset_float_panel_position.
std::expected<void, std::string> save_float_panel_position(const framework::App& app);
std::expected<void, std::string> reset_float_panel_position(const framework::App& app);

}  // namespace pelzan::app

template <>
struct pelzan::json::Record<pelzan::app::FloatPanelState> {
  using S = pelzan::app::FloatPanelState;
  static constexpr std::string_view name = "FloatPanelState";
  static constexpr auto fields = std::make_tuple(
      field("visible", &S::visible), field("status", &S::status), field("sceneName", &S::scene_name).optional(),
      field("text", &S::text).optional(), field("modelId", &S::model_id).optional(),
      field("device", &S::device).optional(), field("audioDuration", &S::audio_duration).optional(),
      field("isTranscribing", &S::is_transcribing).optional(), field("llmModelId", &S::llm_model_id).optional(),
      field("hasLlmProfile", &S::has_llm_profile).optional(), field("textLen", &S::text_len).optional(),
      field("skipLlm", &S::skip_llm).optional(), field("segmentTranscribe", &S::segment_transcribe).optional(),
      field("session", &S::session).optional());
};
