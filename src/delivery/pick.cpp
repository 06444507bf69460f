#include "delivery/pick.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "delivery/commands.hpp"
#include "delivery/paste.hpp"
#include "delivery/pick_records.hpp"
#include "delivery/selection_copy.hpp"
#include "delivery/text_util.hpp"
#include "framework/window.hpp"

namespace pelzan::delivery {

namespace {

using namespace std::chrono_literals;

spdlog::logger& pick_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan_inplace");
  return *logger;
}
spdlog::logger& tap_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan_inplace::win_tap");
  return *logger;
}

bool finite(const ProbeRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

bool inside_work_area(double px, double py, const std::vector<LogicalRect>& areas) {
  return std::any_of(areas.begin(), areas.end(),
                     [&](const LogicalRect& a) { return a.left <= px && px < a.right && a.top <= py && py < a.bottom; });
}

LogicalRect logical(const framework::Rect& r, double scale) {
  if (!(scale > 0)) scale = 1;
  return {r.position.x / scale, r.position.y / scale, (r.position.x + r.size.width) / scale,
          (r.position.y + r.size.height) / scale};
}

const UsageEvents& events() { return usage_events(); }

void record_event(std::string_view kind, const nlohmann::json& fields) {
  if (events().record_dictation_event) events().record_dictation_event(kind, fields);
}

}  // namespace

// ---- records and pure rules ------------------------------------------------------------------

std::string pick_payload_json(const PickPayload& payload) { return json::to_text(payload); }

LogicalPoint choose_pick_anchor(const std::optional<AnchorProbe>& probe, const std::vector<LogicalRect>& work_areas,
                                const std::optional<LogicalPoint>& anchored_pill) {
  if (probe && probe->caret) {
    const ProbeRect& c = *probe->caret;
    if (finite(c) && c.width >= 0 && c.height > 0.5 && c.height <= 200 &&
        inside_work_area(c.x + c.width / 2, c.y + c.height / 2, work_areas))
      return {c.x, c.y + c.height / 2};
  }
  if (probe && probe->field) {
    const ProbeRect& f = *probe->field;
    if (finite(f) && f.width > 1 && f.height > 1 && inside_work_area(f.x + f.width / 2, f.y + f.height / 2, work_areas))
      return {f.x + std::min(f.width, 180.0) / 2, f.y + f.height / 2};
  }
  if (anchored_pill) return {anchored_pill->x + 240, anchored_pill->y + 38};
  if (probe && probe->pointer) return *probe->pointer;
  return {720, 450};
}

bool pick_opens_above(double y, const LogicalRect& work) { return y + 194 > work.bottom && y - 194 >= work.top; }

PickRect place_pick_rect(const PickAnchor& anchor, double width, double height) {
  double left = anchor.x - 20;
  double top = anchor.above ? anchor.y - 10 - height : anchor.y + 10;
  // A comparison with NaN keeps the value from before the step.
  auto keep_min = [](double v, double limit) { return limit < v ? limit : v; };
  auto keep_max = [](double v, double limit) { return limit > v ? limit : v; };
  left = keep_min(left, anchor.work.right - width);
  top = keep_min(top, anchor.work.bottom - height);
  left = keep_max(left, anchor.work.left);
  top = keep_max(top, anchor.work.top);
  return {true, left, top, width, height};
}

std::optional<MouseTap::Release> MouseTap::on_event(const platform::InputEvent& e) {
  if (e.injected || e.native_code != 1) return std::nullopt;
  if (e.kind == platform::InputKind::ButtonDown) {
    down_seen_ = true;
    down_x_ = e.x;
    down_y_ = e.y;
    return std::nullopt;
  }
  if (e.kind != platform::InputKind::ButtonUp) return std::nullopt;
  const double dx = e.x - down_x_, dy = e.y - down_y_;
  const bool dragged = down_seen_ && std::sqrt(dx * dx + dy * dy) >= 5;
  down_seen_ = false;
  const bool dbl = last_valid_ && e.time_ms - last_time_ <= metrics_.double_click_ms &&
                   std::abs(e.x - last_x_) <= metrics_.double_click_dx && std::abs(e.y - last_y_) <= metrics_.double_click_dy;
  last_valid_ = !dbl;
  last_time_ = e.time_ms;
  last_x_ = e.x;
  last_y_ = e.y;
  return Release{e.x, e.y, dragged || dbl};
}

std::string_view pick_apply_event_kind(const PickApplyRequest& r) {
  if (r.value.empty()) return "delete";
  if (r.kind == "describe") return "describe";
  if (r.kind == "respeak") return "respeak";
  return "candidate_pick";
}

// ---- the service -------------------------------------------------------------------------------

struct PickService::State {
  std::mutex current_mu;
  std::optional<PickPayload> current;
  std::mutex anchor_mu;
  std::optional<PickAnchor> anchor;
  std::mutex rect_mu;
  PickRect rect;
  std::mutex ctx_mu;
  std::optional<PostInsertContext> ctx;
  std::mutex last_mu;
  std::optional<LastDictation> last;
  std::mutex seq_mu;
  std::uint64_t seq = 0;
  std::atomic<std::uint64_t> generation{0};

  std::mutex tap_mu;
  std::optional<MouseTap> tap;
  std::mutex watch_mu;
  std::unique_ptr<platform::InputWatch> watch;

  // Threads of our own (the fold's delayed hide, the per-release handlers).
  std::mutex threads_mu;
  std::condition_variable threads_cv;
  int running = 0;
  bool stopping = false;

  void run_thread(std::function<void()> fn) {
    {
      std::lock_guard l(threads_mu);
      ++running;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard l(threads_mu);
        --running;
        threads_cv.notify_all();
      }).detach();
    } catch (const std::exception&) {
      std::lock_guard l(threads_mu);
      --running;
      threads_cv.notify_all();
    }
  }
};

PickService::PickService(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (!options_.clock) options_.clock = options_.delivery ? options_.delivery->clock_ptr() : core::system_clock();
  if (!options_.sleep) {
    auto clock = options_.clock;
    options_.sleep = [clock](core::Millis d) { clock->sleep_for(d); };
  }
}

PickService::~PickService() {
  {
    std::lock_guard l(state_->watch_mu);
    state_->watch.reset();
  }
  std::unique_lock l(state_->threads_mu);
  state_->stopping = true;
  state_->threads_cv.notify_all();
  state_->threads_cv.wait(l, [&] { return state_->running == 0; });
}

std::uint64_t PickService::next_seq() {
  std::lock_guard l(state_->seq_mu);
  return ++state_->seq;
}

PickRect PickService::rect() {
  std::lock_guard l(state_->rect_mu);
  return state_->rect;
}
std::optional<LastDictation> PickService::last_dictation() {
  std::lock_guard l(state_->last_mu);
  return state_->last;
}
std::optional<PostInsertContext> PickService::post_insert_context() {
  std::lock_guard l(state_->ctx_mu);
  return state_->ctx;
}
std::optional<PickPayload> PickService::get_pick() {
  std::lock_guard l(state_->current_mu);
  return state_->current;
}

std::expected<framework::Window, std::string> PickService::build_window(const framework::App& app) {
  if (auto w = app.get_window(kPickLabel)) return *w;
  auto local = config::local_data_dir();
  if (!local) return std::unexpected(local.error());
  framework::WindowConfig c;
  c.label = std::string(kPickLabel);
  c.url = "pick.html";
  c.title = "Pelzan";
  c.inner_size = {204, 110};
  // The floating panel's attributes.
  c.position = framework::Position(framework::LogicalPosition{0, 0});
  c.resizable = false;
  c.decorations = false;
  c.transparent = true;
  c.shadow = false;
  c.visible = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focusable = false;
  c.focus_on_show = false;
  c.data_directory = (*local / "Application" / "WebView").string();
  auto w = app.create_window(std::move(c));
  if (!w) return std::unexpected("Failed to create pick window: " + w.error());
  (void)w->set_background_color(framework::Color{0, 0, 0, 0});
  return *w;
}

void PickService::place(const framework::Window& window, const PickAnchor& anchor, double width, double height) {
  const PickRect r = place_pick_rect(anchor, width, height);
  (void)window.set_size(framework::Size(framework::LogicalSize{r.width, r.height}));
  (void)window.set_position(framework::Position(framework::LogicalPosition{r.left, r.top}));
  std::lock_guard l(state_->rect_mu);
  state_->rect = r;
}

void PickService::open(const framework::App& app, PickPayload payload, double x, double y) {
  auto window = build_window(app);
  if (!window) {
    pick_log().warn("[pelzan] {}", window.error());
    return;
  }
  LogicalRect work{x - 2000, y - 2000, x + 2000, y + 2000};
  for (const auto& m : app.available_monitors()) {
    const LogicalRect bounds = logical(m.area, m.scale_factor);
    if (bounds.left <= x && x < bounds.right && bounds.top <= y && y < bounds.bottom) {
      work = logical(m.work_area, m.scale_factor);
      break;
    }
  }
  payload.above = pick_opens_above(y, work);
  state_->generation.fetch_add(1);
  const PickAnchor anchor{x, y, work, payload.above};
  {
    std::lock_guard l(state_->anchor_mu);
    state_->anchor = anchor;
  }
  place(*window, anchor, 204, 110);
  {
    std::lock_guard l(state_->current_mu);
    state_->current = payload;
  }
  (void)window->set_ignore_cursor_events(false);
  (void)window->show();
  (void)app.emit_json_to(framework::EventTarget::window(std::string(kPickLabel)), "pelzan-pick-open",
                         pick_payload_json(payload));
}

void PickService::fold(const framework::App& app) {
  bool was_open = false;
  {
    std::lock_guard l(state_->rect_mu);
    was_open = state_->rect.open;
    state_->rect.open = false;
  }
  {
    std::lock_guard l(state_->current_mu);
    state_->current.reset();
  }
  {
    std::lock_guard l(state_->ctx_mu);
    state_->ctx.reset();
  }
  {
    std::lock_guard l(state_->anchor_mu);
    state_->anchor.reset();
  }
  auto window = app.get_window(kPickLabel);
  if (!window) return;
  (void)window->set_focusable(false);
  if (!was_open) {
    (void)window->hide();
    return;
  }
  (void)window->set_ignore_cursor_events(true);
  std::uint64_t seq = 0;
  {
    std::lock_guard l(state_->seq_mu);
    seq = state_->seq;
  }
  (void)app.emit_json_to(framework::EventTarget::window(std::string(kPickLabel)), "pelzan-pick-fold",
                         fmt::format("{{\"seq\":{}}}", seq));
  const std::uint64_t generation = state_->generation.load();
  const auto deadline = options_.clock->now() + 166ms;
  auto state = state_;
  auto clock = options_.clock;
  state_->run_thread([state, clock, deadline, generation, w = *window] {
    {
      std::unique_lock l(state->threads_mu);
      clock->wait_until(l, state->threads_cv, deadline, [&] { return state->stopping; });
      if (state->stopping) return;
    }
    if (state->generation.load() == generation) (void)w.hide();
  });
}

void PickService::dismiss() {
  if (!events().is_pick_shown || !events().is_pick_shown()) return;
  std::optional<std::uint64_t> ms = events().take_pick_shown_ms ? events().take_pick_shown_ms() : std::nullopt;
  nlohmann::json fields = nlohmann::json::object();
  fields["fixMs"] = ms ? nlohmann::json(*ms) : nlohmann::json(nullptr);
  record_event("dismiss", fields);
}

void PickService::close(const framework::App& app) {
  fold(app);
  dismiss();
}

void PickService::close_if_open(const framework::App& app) {
  if (!rect().open) return;
  fold(app);
  dismiss();
}

void PickService::resize(const framework::App& app, double width, double height) {
  std::optional<PickAnchor> anchor;
  {
    std::lock_guard l(state_->anchor_mu);
    anchor = state_->anchor;
  }
  auto window = app.get_window(kPickLabel);
  if (!anchor || !window) return;
  place(*window, *anchor, std::clamp(width, kPickMinWidth, kPickMaxWidth), std::clamp(height, kPickMinHeight, kPickMaxHeight));
}

std::expected<void, std::string> PickService::set_focusable(const framework::App& app, bool focusable) {
  auto window = app.get_window(kPickLabel);
  if (!window) return std::unexpected(std::string("Pick window not found"));
  if (auto r = window->set_focusable(focusable); !r) return std::unexpected(r.error());
  if (focusable) (void)window->set_focus();
  return {};
}

bool PickService::point_in_pick_window(double x, double y) {
  const PickRect r = rect();
  return r.open && r.left <= x && x <= r.left + r.width && r.top <= y && y <= r.top + r.height;
}

std::expected<void, std::string> PickService::open_after_insert(const framework::App& app,
                                                                const PostInsertPickRequest& request) {
  if (trim(request.word).empty()) return std::unexpected(std::string("Empty trigger word"));
  remember_pick_app(app);
  start_watch(app);
  if (auto w = build_window(app); !w) return std::unexpected(w.error());

  ForegroundOwner owner;
  if (options_.delivery) {
    auto active = options_.delivery->platform().foreground().active_window();
    if (active && *active) {
      owner.pid = (*active)->pid;
      owner.foreign = owner.pid != 0 && owner.pid != static_cast<std::uint32_t>(::getpid());
    }
  }

  const auto monitors = app.available_monitors();
  std::vector<LogicalRect> work_areas;
  for (const auto& m : monitors) work_areas.push_back(logical(m.work_area, m.scale_factor));

  std::optional<AnchorProbe> probe;
  if (options_.environment.probe_anchor) {
    auto promise = std::make_shared<std::promise<std::optional<AnchorProbe>>>();
    auto future = promise->get_future();
    std::thread([promise, fn = options_.environment.probe_anchor, monitors] {
      try {
        promise->set_value(fn(monitors));
      } catch (...) {
        promise->set_value(std::nullopt);
      }
    }).detach();
    if (future.wait_for(80ms) == std::future_status::ready) probe = future.get();
  }
  std::optional<LogicalPoint> pill;
  if (options_.environment.anchored_pill) pill = options_.environment.anchored_pill();
  const LogicalPoint anchor = choose_pick_anchor(probe, work_areas, pill);

  const std::uint64_t seq = next_seq();
  {
    std::lock_guard l(state_->ctx_mu);
    state_->ctx = PostInsertContext{request.inserted_text, request.before, request.word, request.after,
                                    owner.foreign, owner.pid, seq};
  }
  {
    std::lock_guard l(state_->last_mu);
    state_->last = LastDictation{request.inserted_text, request.raw, request.scene_id, owner.foreign, owner.pid,
                                 options_.clock->now()};
  }
  PickPayload payload;
  payload.selected = request.word;
  payload.before = request.before;
  payload.after = request.after;
  payload.raw = request.raw;
  payload.scene_id = request.scene_id;
  payload.seq = seq;
  payload.mode = "post_insert";
  payload.preset_candidates = request.candidates;
  payload.auto_dismiss_ms = request.auto_dismiss_ms.value_or(kDefaultAutoDismissMs);
  open(app, std::move(payload), anchor.x, anchor.y);
  if (events().mark_pick_shown) events().mark_pick_shown();
  return {};
}

bool PickService::target_in_front(std::uint32_t pid) {
  if (!options_.delivery) return false;
  auto active = options_.delivery->platform().foreground().active_window();
  if (!active || !*active) return false;
  const std::uint32_t p = (*active)->pid;
  return p != 0 && p != static_cast<std::uint32_t>(::getpid()) && p == pid;
}

// ---- the selection pick ------------------------------------------------------------------------

std::optional<std::string> PickService::capture_selection_text() {
  if (!options_.delivery) return std::nullopt;
  ClipboardDelivery& d = *options_.delivery;
  if (d.is_terminal_window()) return std::nullopt;
  auto guard = d.clipboard_lock()->lock();
  if (!guard) return std::nullopt;
  auto& clipboard = d.platform().clipboard();

  // What is selected is the primary selection: read it without touching the clipboard.
  if (auto primary = clipboard.read_primary_text(); primary && *primary && !is_blank(**primary)) return **primary;

  // Otherwise copy it, with the clipboard lock still held.
  return copy_selection_locked(d, options_.sleep);
}

void PickService::show_selection(const framework::App& app, double x, double y) {
  std::string text, raw, scene;
  {
    std::lock_guard l(state_->last_mu);
    if (!state_->last) return;
    if (options_.clock->now() - state_->last->time > std::chrono::seconds(1200)) return;
    if (state_->last->external && !target_in_front(state_->last->pid)) return;
    text = state_->last->text;
    raw = state_->last->raw;
    scene = state_->last->scene_id;
  }
  options_.sleep(120ms);
  auto copied = capture_selection_text();
  if (!copied) return;
  const std::string selected(trim(*copied));
  if (selected.empty() || count_chars(selected) > 60) return;
  const auto at = text.find(selected);
  if (at == std::string::npos) {
    pick_log().info("[pelzan] selection not in last dictation, ignoring");
    return;
  }
  PickPayload payload;
  payload.selected = selected;
  payload.before = text.substr(0, at);
  payload.after = text.substr(at + selected.size());
  payload.raw = raw;
  payload.scene_id = scene;
  payload.seq = next_seq();
  payload.mode = "selection";
  open(app, std::move(payload), x, y);
  (void)app.emit("pelzan-pick-shown");
  if (events().mark_pick_shown) events().mark_pick_shown();
  nlohmann::json fields = nlohmann::json::object();
  fields["selectionChars"] = static_cast<std::uint64_t>(count_chars(selected));
  record_event("select", fields);
}

// ---- apply -------------------------------------------------------------------------------------

std::expected<void, std::string> PickService::deliver_into_target(const PostInsertContext& ctx,
                                                                  const PickApplyRequest& request) {
  ClipboardDelivery& d = *options_.delivery;
  if (ctx.external && !target_in_front(ctx.pid)) {
    for (int waited = 0; waited < 240 && !target_in_front(ctx.pid); waited += 12) options_.sleep(12ms);
    options_.sleep(45ms);
    if (!target_in_front(ctx.pid)) {
      // Never paste into whatever happens to be in front: leave the text for the user.
      if (!request.value.empty()) {
        auto guard = d.clipboard_lock()->lock();
        if (guard) (void)d.write_cancelling_restore(request.value);
      }
      return std::unexpected(std::string("The target application is not in front; the replacement was left on the clipboard"));
    }
  }
  // The caret stands behind the inserted text: remove the word and what follows it, then put
  // the replacement and the tail back in one paste.
  const std::size_t erase = count_chars(ctx.word) + count_chars(ctx.after);
  if (erase > 0) {
    auto synth = d.platform().synthesizers().create();
    if (!synth) return std::unexpected("Failed to create the keyboard-input synthesizer: " + synth.error());
    for (std::size_t i = 0; i < erase; ++i)
      if (auto r = (*synth)->click(platform::vk::Backspace); !r) return std::unexpected("Failed to remove the word: " + r.error());
  }
  const std::string replacement = request.value + ctx.after;
  if (replacement.empty()) return {};
  return d.paste_text(replacement);
}

std::expected<void, std::string> PickService::apply(const framework::App& app, const PickApplyRequest& request) {
  if (!options_.delivery) return std::unexpected(std::string("Clipboard unavailable"));
  std::optional<PostInsertContext> ctx;
  {
    std::lock_guard l(state_->ctx_mu);
    ctx = std::exchange(state_->ctx, std::nullopt);
  }
  const std::optional<std::uint64_t> fix_ms = events().take_pick_shown_ms ? events().take_pick_shown_ms() : std::nullopt;
  if (events().arm_fallback_watch) events().arm_fallback_watch(kFallbackWatchMs);

  std::expected<void, std::string> delivered;
  if (ctx) {
    if (auto w = app.get_window(kPickLabel)) (void)w->set_focusable(false);
    if (!request.keep_open_for_receipt.value_or(false)) fold(app);
    delivered = deliver_into_target(*ctx, request);
  } else {
    fold(app);
    if (!request.value.empty()) {
      delivered = options_.delivery->paste_text(request.value);
    } else if (auto synth = options_.delivery->platform().synthesizers().create()) {
      (void)(*synth)->click(platform::vk::Backspace);
    }
  }
  if (!delivered) return delivered;

  {
    std::lock_guard l(state_->last_mu);
    if (state_->last) {
      std::string& text = state_->last->text;
      if (ctx && text == ctx->inserted_text && ctx->before.size() + ctx->word.size() <= text.size() &&
          text.compare(ctx->before.size(), ctx->word.size(), ctx->word) == 0) {
        text.replace(ctx->before.size(), ctx->word.size(), request.value);
      } else if (auto at = text.find(request.original); at != std::string::npos && !request.original.empty()) {
        text.replace(at, request.original.size(), request.value);
      }
      state_->last->time = options_.clock->now();
    }
  }

  const std::string_view kind = pick_apply_event_kind(request);
  if (events().touch_dictation_record) events().touch_dictation_record();
  nlohmann::json fields = nlohmann::json::object();
  fields["selectionChars"] = static_cast<std::uint64_t>(count_chars(request.original));
  fields["candidateRank"] = kind == "delete" ? nlohmann::json(nullptr) : nlohmann::json(request.rank.value_or(-1));
  fields["candidatesShown"] = request.shown ? nlohmann::json(*request.shown) : nlohmann::json(nullptr);
  fields["latencyMs"] = request.latency_ms ? nlohmann::json(*request.latency_ms) : nlohmann::json(nullptr);
  fields["fixMs"] = fix_ms ? nlohmann::json(*fix_ms) : nlohmann::json(nullptr);
  record_event(kind, fields);
  (void)app.emit("pelzan-pick-applied");

  if (!request.value.empty() && options_.environment.add_memory_correction) {
    if (auto r = options_.environment.add_memory_correction(request.original, request.value); !r)
      pick_log().warn("[pelzan] learn failed: {}", r.error());
  }
  return {};
}

// ---- the outside-click watch -------------------------------------------------------------------

void PickService::start_watch(const framework::App& app) {
  if (watch_started_.exchange(true)) return;
  if (!options_.delivery) {
    watch_started_.store(false);
    return;
  }
  auto& platform = options_.delivery->platform();
  {
    std::lock_guard l(state_->tap_mu);
    state_->tap.emplace(platform.pointer_metrics());
  }
  auto watch = platform.input().watch(platform::InputMask{false, true, false},
                                      [this, weak = app.downgrade()](const platform::InputEvent& e) {
                                        if (auto a = weak.upgrade()) feed_watch_event(*a, e);
                                      });
  if (!watch) {
    tap_log().warn("[pelzan] mouse hook could not be installed: {}", watch.error());
    watch_started_.store(false);
    return;
  }
  std::lock_guard l(state_->watch_mu);
  state_->watch = std::move(*watch);
}

void PickService::feed_watch_event(const framework::App& app, const platform::InputEvent& event) {
  std::optional<MouseTap::Release> release;
  {
    std::lock_guard l(state_->tap_mu);
    if (!state_->tap) return;
    release = state_->tap->on_event(event);
  }
  if (!release) return;
  auto job = [this, weak = app.downgrade(), r = *release] {
    if (auto a = weak.upgrade()) handle_click(*a, r.x, r.y, r.gesture);
  };
  if (options_.spawn)
    options_.spawn(std::move(job));
  else
    state_->run_thread(std::move(job));
}

void PickService::handle_click(const framework::App& app, int x, int y, bool gesture) {
  if (!pick_app_handle()) return;
  double lx = x, ly = y;
  for (const auto& m : app.available_monitors()) {
    if (m.area.contains(x, y)) {
      const double scale = m.scale_factor > 0 ? m.scale_factor : 1;
      lx = x / scale;
      ly = y / scale;
      break;
    }
  }
  if (point_in_pick_window(lx, ly)) return;
  if (rect().open) {
    fold(app);
    dismiss();
  }
  if (gesture) show_selection(app, lx, ly);
}

// ---- through the application handle -----------------------------------------------------------

namespace {
struct PickHolder {
  std::shared_ptr<PickService> service;
};
const std::string kNoPick = "Pick window not available";

// The service last managed, for pelzan_get_pick (which gets no application handle).
std::mutex g_last_service_mu;
std::weak_ptr<PickService> g_last_service;
void remember_service(const std::shared_ptr<PickService>& s) {
  std::lock_guard l(g_last_service_mu);
  g_last_service = s;
}
}  // namespace

void manage_pick_service(framework::Builder& builder, std::shared_ptr<PickService> service) {
  remember_service(service);
  builder.manage(std::make_shared<PickHolder>(PickHolder{std::move(service)}));
}
void manage_pick_service(const framework::App& app, std::shared_ptr<PickService> service) {
  remember_service(service);
  app.manage(std::make_shared<PickHolder>(PickHolder{std::move(service)}));
}

std::string pelzan_get_pick_json() {
  std::shared_ptr<PickService> s;
  {
    std::lock_guard l(g_last_service_mu);
    s = g_last_service.lock();
  }
  auto p = s ? s->get_pick() : std::nullopt;
  return p ? pick_payload_json(*p) : "null";
}
std::shared_ptr<PickService> pick_service(const framework::App& app) {
  auto h = app.try_state<PickHolder>();
  return h ? h->service : nullptr;
}

std::expected<void, std::string> pelzan_pick_open_after_insert(const framework::App& app,
                                                               const PostInsertPickRequest& request) {
  auto s = pick_service(app);
  if (!s) return std::unexpected(kNoPick);
  return s->open_after_insert(app, request);
}
std::string pelzan_get_pick_json(const framework::App& app) {
  auto s = pick_service(app);
  auto p = s ? s->get_pick() : std::nullopt;
  return p ? pick_payload_json(*p) : "null";
}
void pelzan_pick_close(const framework::App& app) {
  if (auto s = pick_service(app)) s->close(app);
}
void pelzan_pick_resize(const framework::App& app, double width, double height) {
  if (auto s = pick_service(app)) s->resize(app, width, height);
}
std::expected<void, std::string> pelzan_pick_set_focusable(const framework::App& app, bool focusable) {
  auto s = pick_service(app);
  if (!s) return std::unexpected(std::string("Pick window not found"));
  return s->set_focusable(app, focusable);
}
std::expected<void, std::string> pelzan_pick_apply(const framework::App& app, const PickApplyRequest& request) {
  auto s = pick_service(app);
  if (!s) return std::unexpected(kNoPick);
  return s->apply(app, request);
}
void close_pick_if_open(const framework::App& app) {
  if (auto s = pick_service(app)) s->close_if_open(app);
}

}  // namespace pelzan::delivery
