#include "dictation/review_card.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <list>
#include <memory>

#include "dictation/log.hpp"
#include "state/app_state.hpp"
#include "state/panel_position.hpp"
#include "core/runtime.hpp"
#include "dictation/review.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace pelzan::dictation {

namespace {

constexpr std::string_view kPanel = "float-panel";

struct CardState {
  std::mutex slot_mutex;
  std::optional<ReviewPayload> slot;
  std::atomic<bool> open{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> focus_taken{false};
  std::mutex pid_mutex;
  std::optional<std::uint32_t> target_pid;
  std::mutex opened_mutex;
  std::optional<core::SteadyTime> opened_at;
  std::mutex show_mutex;  // review_show_lock: one opening at a time
};

CardState& card() {
  static CardState s;
  return s;
}

// Timers scheduled by the card; a handle lives here until its callback ran.
struct Timers {
  std::mutex mutex;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::unique_ptr<core::TimerHandle>>> pending;
};
Timers& timers() {
  static Timers t;
  return t;
}

void schedule(const framework::App& app, std::chrono::milliseconds delay, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The timer only hands the window work to a blocking worker: it waits for the windows.
  auto handle = app.runtime().after(delay, [app, done, fn = std::move(fn)] {
    app.runtime().spawn_blocking([done, fn] {
      fn();
      done->store(true);
    });
  });
  std::lock_guard l(timers().mutex);
  timers().pending.remove_if([](const auto& e) { return e.first->load(); });
  timers().pending.emplace_back(std::move(done), std::move(handle));
}

std::string some_or_none(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::int64_t wall_ms(const framework::App& app) {
  const auto ms = app.clock().unix_millis();
  return ms < 0 ? 0 : ms;
}

void send_to_panel(const framework::App& app, std::string_view event, const std::string& payload_json) {
  (void)app.emit_json_to(framework::EventTarget::window(std::string(kPanel)), event, payload_json);
}

std::expected<void, std::string> hide_panel(const framework::App& app, std::string_view reason) {
  auto ports = review_ports();
  if (ports.hide_float_panel) return ports.hide_float_panel(app, reason);
  auto window = app.get_window(kPanel);
  if (!window) return std::unexpected(std::string("Float panel window not found"));
  auto hidden = window->hide();
  if (!hidden) return hidden;
  nlohmann::json reason_json = std::string(reason);
  (void)app.emit_to(framework::EventTarget::window(std::string(kPanel)), "float-panel-hide", reason_json);
  return {};
}

void start_surface_hide_timer(const framework::App& app, std::uint64_t p) {
  schedule(app, std::chrono::milliseconds(256), [app, p] {
    if (card().open.load() || panel_generation() != p) return;
    auto hidden = hide_panel(app, "review-closed");
    if (!hidden) commands_log().warn("[pelzan] hiding the surface after review failed: {}", hidden.error());
  });
}

// The closing steps after `card_open` was cleared by the caller. `taken` is the payload the
// caller took out of the slot (step 1). Step 8 (the surface hide) is left to the caller.
ClosedCard finish_close(const framework::App& app, std::optional<ReviewPayload> taken) {
  if (taken && taken->direct_session) close_draft_session(*taken->direct_session);
  reset_card_state();
  release_card_focus(app);
  send_to_panel(app, "pelzan-review-close", "null");
  ClosedCard closed;
  {
    std::lock_guard l(card().pid_mutex);
    closed.target_pid = std::exchange(card().target_pid, std::nullopt);
  }
  {
    std::lock_guard l(card().opened_mutex);
    card().opened_at.reset();
  }
  if (taken && !taken->plain()) closed.target_pid.reset();
  closed.review = std::move(taken);
  closed.was_open = true;
  return closed;
}

// Under the slot lock: when `decide` accepts the pending payload and a card is open, clears
// `card_open` and takes the payload out.
template <class Decide>
std::optional<std::optional<ReviewPayload>> decide_and_take(Decide&& decide) {
  std::lock_guard l(card().slot_mutex);
  if (!decide(card().slot)) return std::nullopt;
  if (!card().open.exchange(false)) return std::nullopt;
  return std::exchange(card().slot, std::nullopt);
}

void take_focus(const framework::App& app, std::string_view via, std::optional<std::uint64_t> recovery) {
  {
    std::lock_guard l(card().slot_mutex);
    const auto& slot = card().slot;
    if (!slot) return;
    const bool accepted = slot->passive_recovery ? (recovery && slot->direct_session == recovery) : !recovery;
    if (!accepted) return;
  }
  if (!card().open.load()) return;
  if (card().focus_taken.exchange(true)) return;
  auto window = app.get_window(kPanel);
  if (!window) return;
  auto step = window->set_focusable(true);
  if (step) step = window->set_focus();
  if (!step) {
    commands_log().warn("[pelzan] card could not take focus: {}", step.error());
    card().focus_taken.store(false);
    return;
  }
  std::optional<std::uint64_t> session;
  {
    std::lock_guard l(card().slot_mutex);
    if (card().slot) session = card().slot->direct_session;
  }
  commands_log().info("[voice-timing] target={} event=card_ready via={} at_ms={}", some_or_none(session), via,
                      wall_ms(app));
  std::uint64_t elapsed = 0;
  {
    std::lock_guard l(card().opened_mutex);
    if (card().opened_at) {
      const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - *card().opened_at);
      elapsed = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    }
  }
  commands_log().info("[pelzan] card focus requested ({}) {}ms after open", via, elapsed);
}

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(v));
}

bool contains(const framework::Rect& r, std::int64_t x, std::int64_t y) {
  return r.position.x <= x && x < std::int64_t{r.position.x} + r.size.width && r.position.y <= y &&
         y < std::int64_t{r.position.y} + r.size.height;
}

std::optional<std::pair<std::int32_t, std::int32_t>> default_clamp(const framework::App& app, std::int32_t w,
                                                                   std::int32_t h) {
  std::vector<state::MonitorArea> areas;
  for (const auto& m : app.available_monitors()) {
    state::MonitorArea a;
    a.bounds = {m.area.position.x, m.area.position.y, static_cast<std::int32_t>(m.area.size.width),
                static_cast<std::int32_t>(m.area.size.height)};
    a.work_area = {m.work_area.position.x, m.work_area.position.y, static_cast<std::int32_t>(m.work_area.size.width),
                   static_cast<std::int32_t>(m.work_area.size.height)};
    a.primary = m.primary;
    areas.push_back(a);
  }
  const auto saved = state::load_float_panel_position();
  if (!saved) return std::nullopt;
  auto placed = state::clamp_float_panel_position(areas, saved, w, h);
  if (!placed) return std::nullopt;
  return std::pair{placed->x, placed->bottom};
}

}  // namespace

namespace detail {
std::mutex& review_slot_mutex() { return card().slot_mutex; }
std::optional<ReviewPayload>& review_slot() { return card().slot; }
}  // namespace detail

bool card_open() { return card().open.load(); }
std::uint64_t card_generation() { return card().generation.load(); }
bool card_focus_taken() { return card().focus_taken.load(); }

std::optional<ReviewPayload> pending_review() {
  std::lock_guard l(card().slot_mutex);
  return card().slot;
}

std::optional<std::uint32_t> card_target_pid() {
  std::lock_guard l(card().pid_mutex);
  return card().target_pid;
}

namespace {
std::atomic<std::uint64_t>& local_panel_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}
struct PortSlot {
  std::mutex mutex;
  ReviewPorts ports;
};
PortSlot& port_slot() {
  static PortSlot s;
  return s;
}
}  // namespace

void install_review_ports(ReviewPorts ports) {
  set_foreground_query(ports.foreground_other_pid);
  std::lock_guard l(port_slot().mutex);
  port_slot().ports = std::move(ports);
}

ReviewPorts review_ports() {
  std::lock_guard l(port_slot().mutex);
  return port_slot().ports;
}

std::uint64_t raise_panel_generation() { return local_panel_generation().fetch_add(1) + 1; }

std::uint64_t panel_generation() {
  auto ports = review_ports();
  if (ports.panel_generation) return ports.panel_generation();
  return local_panel_generation().load();
}

void reset_card_state() {
  card().generation.fetch_add(1);
  card().focus_taken.store(false);
  clear_card_target();
}

void release_card_focus(const framework::App& app) {
  if (auto window = app.get_window(kPanel)) (void)window->set_focusable(false);
}

std::expected<void, std::string> show_float_panel_noactivate(const framework::App& app, const framework::Window& window) {
  auto ports = review_ports();
  const std::optional<framework::Monitor> display = ports.panel_display ? ports.panel_display(app) : std::nullopt;
  std::optional<framework::Monitor> monitor = display;
  if (!monitor) {
    if (auto current = window.current_monitor(); current && *current) monitor = **current;
  }
  if (monitor) {
    const auto& m = *monitor;
    const double f = m.scale_factor;
    const std::int32_t pw = saturate(480.0 * f);
    const std::int32_t ph = saturate(76.0 * f);
    auto spot = ports.clamp_panel_position ? ports.clamp_panel_position(app, pw, ph) : default_clamp(app, pw, ph);
    // A saved spot on another display than the one the user works on gives way to that
    // display's default spot.
    if (spot && display && !contains(display->area, spot->first + pw / 2, spot->second - 1)) spot.reset();
    std::int32_t x = 0, bottom = 0;
    if (spot) {
      x = spot->first;
      bottom = spot->second;
    } else {
      x = m.area.position.x + (static_cast<std::int32_t>(m.area.size.width) - pw) / 2;
      bottom = m.area.position.y + static_cast<std::int32_t>(m.area.size.height) - 80;
    }
    (void)window.set_size(framework::LogicalSize{480, 76});
    (void)window.set_position(framework::PhysicalPosition{x, bottom - ph});
    commands_log().info("Float panel positioned at: x={}, y={}, height={}px (logical), scale_factor={}", x, bottom - ph,
                        76, f);
  }
  // The X11 stand-in of showing without activation: mapped without taking the input focus.
  auto shown = window.show_without_focus();
  if (!shown) return std::unexpected(fmt::format("Failed to show float panel: {}", shown.error()));
  commands_log().info("[show_float_panel] Window shown without activation (no focus steal)");
  (void)app.run_on_main_thread([window] { (void)window.set_always_on_top(true); });
  commands_log().info("[show_float_panel] Float panel shown successfully");
  if (ports.position_float_panel) ports.position_float_panel(app);
  if (auto state = app.try_state<state::AppState>()) {
    if (auto visible = state->float_panel_visible->lock()) **visible = true;
  }
  return {};
}

std::expected<void, std::string> pelzan_show_review(const framework::App& app, ReviewPayload payload) {
  std::lock_guard show(card().show_mutex);
  if (const auto s = payload.direct_session) {
    if (draft_session_superseded(*s)) return std::unexpected(std::string(kDraftSuperseded));
    {
      std::lock_guard l(card().slot_mutex);
      if (card().open.load() && card().slot && card().slot->direct_session == s) return {};
    }
    payload.insert_only = true;
    if (payload.delivery_warning || payload.copy_on_confirm) {
      reopen_draft_session(*s);
    } else {
      std::optional<DeliveryOutcome> outcome;
      bool worker_failed = false;
      try {
        outcome = app.runtime().run_blocking([s] { return draft_session_outcome(*s); });
      } catch (...) {
        worker_failed = true;
      }
      if (worker_failed || outcome == DeliveryOutcome::NotInserted) {
        reopen_draft_session(*s);
        payload.copy_on_confirm = true;
      } else if (outcome) {
        payload.delivery_warning = "uncertain";
      }
    }
    if (draft_session_superseded(*s)) return std::unexpected(std::string(kDraftSuperseded));
  }

  std::optional<std::uint32_t> recorded;
  {
    std::lock_guard l(card().pid_mutex);
    if (payload.plain()) {
      auto ports = review_ports();
      if (ports.foreground_other_pid) {
        auto pid = ports.foreground_other_pid();
        if (pid && *pid != 0 && *pid != static_cast<std::uint32_t>(::getpid())) recorded = pid;
      }
    }
    card().target_pid = recorded;
    {
      std::lock_guard o(card().opened_mutex);
      card().opened_at = app.clock().now();
    }
    (void)begin_dictation_record(payload.scene_id, recorded.has_value(), recorded.value_or(0));
  }
  commands_log().info("[pelzan] review opened, {} chars, target pid {}", count_scalars(payload.text),
                      recorded ? fmt::format("Some({})", *recorded) : std::string("None"));

  auto window = app.get_window(kPanel);
  if (!window) return std::unexpected(std::string("Float panel window not found"));

  const std::string payload_json = json::to_text(payload);
  std::uint64_t g = 0;
  {
    std::lock_guard l(card().slot_mutex);
    card().slot = payload;
  }
  clear_card_target();
  card().focus_taken.store(false);
  g = card().generation.fetch_add(1) + 1;
  card().open.store(true);

  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    commands_log().warn("[pelzan] review could not open: {}", error);
    card().open.store(false);
    reset_card_state();
    {
      std::lock_guard l(card().slot_mutex);
      auto taken = std::exchange(card().slot, std::nullopt);
      if (taken && taken->direct_session) reopen_draft_session(*taken->direct_session);
    }
    {
      std::lock_guard l(card().pid_mutex);
      card().target_pid.reset();
    }
    release_card_focus(app);
    send_to_panel(app, "pelzan-review-close", "null");
    return std::unexpected(error);
  };

  auto visible = window->is_visible();
  if (!visible || !*visible) {
    auto shown = show_float_panel_noactivate(app, *window);
    if (!shown) return fail(shown.error());
  }
  auto sent = app.emit_json_to(framework::EventTarget::window(std::string(kPanel)), "pelzan-review-load", payload_json);
  if (!sent) return fail(sent.error());
  if (!payload.passive_recovery) {
    schedule(app, std::chrono::milliseconds(496), [app, g] {
      if (card().generation.load() != g || card().focus_taken.load()) return;
      commands_log().warn("[pelzan] card never reported settling: taking focus now");
      take_focus(app, "fallback", std::nullopt);
    });
  }
  return {};
}

std::optional<ReviewPayload> pelzan_get_review() { return pending_review(); }

void pelzan_card_focus(const framework::App& app, std::optional<std::uint64_t> recovery_session) {
  take_focus(app, "page", recovery_session);
}

void close_review_card_on_hide(const framework::App& app) {
  auto taken = decide_and_take([](const auto&) { return true; });
  if (!taken) return;
  (void)finish_close(app, std::move(*taken));
  start_surface_hide_timer(app, panel_generation());
}

void put_away_confirm_card(const framework::App& app) {
  // Cleared with an exchange like every other closing path: a put-away racing a commit, a
  // cancel or an Escape hide must not close the card (and announce it) a second time.
  if (!card().open.exchange(false)) return;
  commands_log().info("[pelzan] new dictation: the open confirm card is put away");
  reset_card_state();
  release_card_focus(app);
  send_to_panel(app, "pelzan-review-close", "null");
  std::optional<ReviewPayload> taken;
  {
    std::lock_guard l(card().slot_mutex);
    taken = std::exchange(card().slot, std::nullopt);
  }
  if (taken && taken->direct_session) close_draft_session(*taken->direct_session);
  std::lock_guard l(card().pid_mutex);
  card().target_pid.reset();
}

ClosedCard take_open_card(const framework::App& app) {
  auto taken = decide_and_take([](const std::optional<ReviewPayload>& slot) { return !slot || slot->plain(); });
  if (!taken) return {};
  auto closed = finish_close(app, std::move(*taken));
  start_surface_hide_timer(app, panel_generation());
  return closed;
}

ClosedCard take_session_card(const framework::App& app, std::optional<std::uint64_t> session) {
  auto taken = decide_and_take([&](const std::optional<ReviewPayload>& slot) {
    if (!session) return !slot || !slot->direct_session;
    return slot && slot->direct_session == session;
  });
  if (!taken) return {};
  auto closed = finish_close(app, std::move(*taken));
  start_surface_hide_timer(app, panel_generation());
  return closed;
}

ClosedCard close_card_with_outcome(const framework::App& app, std::uint8_t outcome, std::uint64_t panel_gen,
                                   std::uint64_t card_gen, std::uint64_t session) {
  auto taken = decide_and_take([&](const std::optional<ReviewPayload>& slot) {
    return slot && card().generation.load() == card_gen && slot->direct_session == session;
  });
  if (!taken) return {};
  auto closed = finish_close(app, std::move(*taken));
  if (outcome == kNoOutcome)
    start_surface_hide_timer(app, panel_generation());
  else
    announce_clipboard_copy(app, outcome, panel_gen, false);
  return closed;
}

void announce_clipboard_copy(const framework::App& app, std::uint8_t outcome, std::uint64_t p, bool explained) {
  if (panel_generation() != p || card().open.load()) return;
  if (!explained) {
    const char* word = outcome == static_cast<std::uint8_t>(DeliveryOutcome::NotInserted) ? "\"notInserted\"" : "\"uncertain\"";
    send_to_panel(app, "pelzan-clipboard-copied", word);
  }
  const auto stay = std::chrono::milliseconds(
      explained ? 4000 : outcome == static_cast<std::uint8_t>(DeliveryOutcome::Uncertain) ? 3500 : 1200);
  // The hide is timed from the notice; the showing runs beside it as a job of its own.
  app.runtime().spawn_blocking([app, p] {
    if (auto window = app.get_window(kPanel); window && panel_generation() == p && !card().open.load()) {
      auto visible = window->is_visible();
      if (!visible || !*visible) (void)show_float_panel_noactivate(app, *window);
    }
  });
  schedule(app, stay, [app, p] {
    if (panel_generation() != p || card().open.load()) return;
    (void)hide_panel(app, "clipboard-copied");
  });
}

void reset_review_card_for_tests() {
  {
    std::lock_guard l(timers().mutex);
    timers().pending.clear();
  }
  card().open.store(false);
  card().focus_taken.store(false);
  card().generation.fetch_add(1);
  {
    std::lock_guard l(card().slot_mutex);
    card().slot.reset();
  }
  {
    std::lock_guard l(card().pid_mutex);
    card().target_pid.reset();
  }
  {
    std::lock_guard l(card().opened_mutex);
    card().opened_at.reset();
  }
  clear_card_target();
}

}  // namespace pelzan::dictation

namespace pelzan::dictation {

void reset_review_side_for_tests() {
  reset_review_card_for_tests();
  install_review_ports({});
  local_panel_generation().store(0);
  reset_event_state_for_tests();
  reset_metrics_cache_for_tests();
  reset_draft_session_for_tests();
  reset_direct_insertion_for_tests();
}

}  // namespace pelzan::dictation
