#include "editing/anchor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "config/log_settings.hpp"
#include "core/cancel.hpp"
#include "core/json/format.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/foreground.hpp"
#include "state/panel_position.hpp"

namespace pelzan::editing {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;

inline constexpr auto kResizeWait = 250ms;

double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

LogicalRect to_logical(const fw::Rect& r, double s) {
  const double x = r.position.x / s, y = r.position.y / s;
  return {x, y, x + r.size.width / s, y + r.size.height / s};
}

bool finite(const ProbeRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

const LogicalMonitorArea* monitor_at(std::span<const LogicalMonitorArea> monitors, double x, double y) {
  for (const auto& m : monitors)
    if (m.rect.contains(x, y)) return &m;
  return nullptr;
}

// min, then max; a NaN out of the first step keeps the unclamped value.
double clamp_pill(double v, double high, double low) {
  double m = std::min(v, high);
  if (std::isnan(m)) m = v;
  return std::max(m, low);
}

std::optional<AnchorPlacement> anchored_at(const ProbeRect& a, std::span<const LogicalMonitorArea> monitors) {
  const double cx = a.x + a.width / 2, cy = a.y + a.height / 2;
  const LogicalMonitorArea* m = monitor_at(monitors, cx, cy);
  if (!m) return std::nullopt;
  const auto& [L, T, R, B] = m->work;
  const double room_below = B - (a.y + a.height + kAnchorGap);
  const double room_above = (a.y - kAnchorGap) - T;
  const bool below = room_below >= kRoomNeeded || (room_above < kRoomNeeded && room_below >= room_above);
  double y = below ? a.y + a.height + kAnchorGap - kPanelMarginOverlap : a.y - kAnchorGap + kPanelMarginOverlap - kPillHeight;
  double x = cx - kPillWidth / 2;
  x = clamp_pill(x, R - kPillWidth, L);
  y = clamp_pill(y, B - kPillHeight, T);
  return Anchored{{x, y}, below};
}

std::string point_form(const LogicalPoint& p) {
  return "LogicalPoint { x: " + json::format_f64(p.x) + ", y: " + json::format_f64(p.y) + " }";
}
std::string rect_form(const LogicalRect& r) {
  return "LogicalRect { left: " + json::format_f64(r.left) + ", top: " + json::format_f64(r.top) +
         ", right: " + json::format_f64(r.right) + ", bottom: " + json::format_f64(r.bottom) + " }";
}

// ---- the anchor state ----------------------------------------------------------------------------

struct Override {
  double x = 0, y = 0;
  bool below = false;
};
struct AnchorState {
  bool set = false;
  std::optional<AnchorPlacement> placement;
  std::optional<Override> override_;
};
std::mutex g_anchor_mutex;
AnchorState g_anchor;

// ---- the surface -----------------------------------------------------------------------------------

std::mutex g_height_mutex, g_width_mutex, g_base_mutex;
double g_height = kMinSurfaceHeight;
double g_width = kMinSurfaceWidth;
std::optional<LogicalPoint> g_base;
std::atomic<bool> g_below{false};

void store_height(double h) {
  std::lock_guard g(g_height_mutex);
  g_height = h;
}
void store_width(double w) {
  std::lock_guard g(g_width_mutex);
  g_width = w;
}

void apply_surface(const fw::App& app) {
  auto window = app.get_window(kPanelLabel);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) return;
  const double H = requested_surface_height();
  const double W = requested_surface_width();
  const double s = usable_scale(window->scale_factor().value_or(1.0));
  auto size = window->outer_size();
  if (!size) return;
  if (std::abs(size->height / s - H) < 0.5 && std::abs(size->width / s - W) < 0.5) return;
  auto origin = float_panel_origin(app);
  if (!origin) return;
  double x = origin->pill.x, y = origin->pill.y;
  const auto& [L, T, R, B] = origin->work;
  const bool wider = W > kMinSurfaceWidth + 0.5;
  const bool taller = H > kMinSurfaceHeight + 0.5;
  if (wider) {
    std::lock_guard g(g_base_mutex);
    if (!g_base) g_base = origin->pill;
  }
  if (wider) x = std::max(L, std::min(x + kPillWidth / 2 - W / 2, R - W));
  if (wider || taller) {
    const double wanted = surface_below() ? y : y + kPillHeight - H;
    y = std::max(T + kTopMargin, std::min(wanted, B - H));
  }
  if (!wider) {
    std::lock_guard g(g_base_mutex);
    g_base.reset();
  }
  (void)window->set_size(fw::LogicalSize{W, H});
  (void)window->set_position(fw::LogicalPosition{x, y});
}

// The monitors in the physical form of the saved-position rule.
std::vector<state::MonitorArea> physical_areas(const std::vector<fw::Monitor>& monitors) {
  auto rect = [](const fw::Rect& r) {
    return state::PixelRect{r.position.x, r.position.y, static_cast<std::int32_t>(std::min<std::uint32_t>(r.size.width, INT32_MAX)),
                            static_cast<std::int32_t>(std::min<std::uint32_t>(r.size.height, INT32_MAX))};
  };
  std::vector<state::MonitorArea> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) out.push_back({rect(m.area), rect(m.work_area), m.primary});
  return out;
}

std::int32_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// ---- geometry ------------------------------------------------------------------------------------

std::vector<LogicalMonitorArea> monitor_logical_rects(std::span<const fw::Monitor> monitors) {
  std::vector<LogicalMonitorArea> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    const double s = usable_scale(m.scale_factor);
    out.push_back({to_logical(m.area, s), to_logical(m.work_area, s)});
  }
  return out;
}

std::vector<LogicalMonitorArea> monitor_work_areas(const fw::App& app) {
  const auto monitors = app.available_monitors();
  return monitor_logical_rects(monitors);
}

// ---- anchoring -------------------------------------------------------------------------------------

std::string debug_form(const AnchorPlacement& placement) {
  if (const auto* a = std::get_if<Anchored>(&placement))
    return "Anchored { pill: " + point_form(a->pill) + ", below: " + (a->below ? "true" : "false") + " }";
  return "OnDisplay { work: " + rect_form(std::get<OnDisplay>(placement).work) + " }";
}

std::string debug_form(const std::optional<AnchorPlacement>& placement) {
  return placement ? "Some(" + debug_form(*placement) + ")" : std::string("None");
}

AnchorProbe probe_anchor(platform::Foreground* foreground, std::span<const fw::Monitor> monitors) {
  AnchorProbe probe;
  if (!foreground) return probe;
  // Physical pixels to logical ones with the scale factor of the monitor under the point.
  auto scale_at = [&](double x, double y) {
    for (const auto& m : monitors) {
      const auto& a = m.area;
      if (a.position.x <= x && x < a.position.x + double(a.size.width) && a.position.y <= y &&
          y < a.position.y + double(a.size.height))
        return usable_scale(m.scale_factor);
    }
    return 1.0;
  };
  if (auto active = foreground->active_window(); active && *active) {
    if (auto frame = foreground->frame_rect((*active)->id)) {
      const double w = frame->width, h = frame->height;
      const double s = scale_at(frame->x + w / 2, frame->y + h / 2);
      probe.window = ProbeRect{frame->x / s, frame->y / s, w / s, h / s};
    }
  }
  if (auto at = foreground->pointer_position(); at && *at) {
    const double s = scale_at((*at)->x, (*at)->y);
    probe.pointer = LogicalPoint{(*at)->x / s, (*at)->y / s};
  }
  return probe;
}

std::optional<AnchorPlacement> compute_anchor_placement(const AnchorProbe& probe,
                                                        std::span<const LogicalMonitorArea> monitors) {
  auto located = [&](const ProbeRect& r) { return monitor_at(monitors, r.x + r.width / 2, r.y + r.height / 2) != nullptr; };
  if (probe.caret) {
    const ProbeRect& c = *probe.caret;
    if (finite(c) && c.width >= 0 && c.height > 0.5 && c.height <= 200 && located(c)) return anchored_at(c, monitors);
  }
  if (probe.field) {
    const ProbeRect& f = *probe.field;
    if (finite(f) && f.width > 1 && f.height > 1 && located(f)) return anchored_at(f, monitors);
  }
  const LogicalMonitorArea* display = nullptr;
  if (probe.window) {
    const ProbeRect& w = *probe.window;
    if (finite(w) && w.width > 1 && w.height > 1) display = monitor_at(monitors, w.x + w.width / 2, w.y + w.height / 2);
  }
  if (!display && probe.pointer) display = monitor_at(monitors, probe.pointer->x, probe.pointer->y);
  if (!display) return std::nullopt;
  return OnDisplay{display->work};
}

void store_anchor_placement(std::optional<AnchorPlacement> placement) {
  std::lock_guard g(g_anchor_mutex);
  g_anchor.set = true;
  g_anchor.placement = std::move(placement);
  g_anchor.override_.reset();
}

std::optional<bool> current_anchor() {
  std::lock_guard g(g_anchor_mutex);
  if (!g_anchor.set || g_anchor.override_ || !g_anchor.placement) return std::nullopt;
  if (const auto* a = std::get_if<Anchored>(&*g_anchor.placement)) return a->below;
  return std::nullopt;
}

std::optional<AnchorPlacement> current_anchor_placement() {
  std::lock_guard g(g_anchor_mutex);
  if (!g_anchor.set) return std::nullopt;
  if (g_anchor.override_) return Anchored{{g_anchor.override_->x, g_anchor.override_->y}, g_anchor.override_->below};
  return g_anchor.placement;
}

std::optional<fw::Monitor> anchor_display(const fw::App& app) {
  const auto placement = current_anchor_placement();
  const auto* display = placement ? std::get_if<OnDisplay>(&*placement) : nullptr;
  if (!display) return std::nullopt;
  for (const auto& m : app.available_monitors())
    if (to_logical(m.work_area, usable_scale(m.scale_factor)) == display->work) return m;
  return std::nullopt;
}

void set_anchor_position(double x, double y) {
  const bool below = surface_below();
  std::lock_guard g(g_anchor_mutex);
  if (!g_anchor.set) return;
  g_anchor.override_ = Override{x, y, below};
}

// ---- the surface -------------------------------------------------------------------------------------

std::optional<LogicalRect> work_area_at(const fw::Window& window, double x, double y) {
  const fw::App app = window.app();
  for (const auto& m : app.available_monitors()) {
    const double s = usable_scale(m.scale_factor);
    if (to_logical(m.area, s).contains(x, y)) return to_logical(m.work_area, s);
  }
  if (auto current = window.current_monitor(); current && *current)
    return to_logical((*current)->work_area, usable_scale((*current)->scale_factor));
  if (auto primary = app.primary_monitor()) return to_logical(primary->work_area, usable_scale(primary->scale_factor));
  return std::nullopt;
}

std::optional<PanelOrigin> float_panel_origin(const fw::App& app) {
  auto window = app.get_window(kPanelLabel);
  if (!window) return std::nullopt;
  const double s = usable_scale(window->scale_factor().value_or(1.0));
  const bool visible = window->is_visible().value_or(false);
  const auto position = window->outer_position();
  const auto size = window->outer_size();
  std::optional<LogicalPoint> pill;
  if (visible) {
    std::lock_guard g(g_base_mutex);
    pill = g_base;
  }
  if (!pill && visible && size && size->width > 10 && position) {
    const double px = position->x / s, py = position->y / s;
    pill = LogicalPoint{px, surface_below() ? py : py + size->height / s - kPillHeight};
  }
  if (!pill) {
    const std::int32_t width = truncate_saturating(kPillWidth * s);
    const std::int32_t height = truncate_saturating(kPillHeight * s);
    auto spot = state::clamp_float_panel_position(physical_areas(app.available_monitors()),
                                                  state::load_float_panel_position(), width, height);
    if (!spot) return std::nullopt;
    pill = LogicalPoint{spot->x / s, spot->bottom / s - kPillHeight};
  }
  auto work = work_area_at(*window, pill->x + kPillWidth / 2, pill->y + kPillHeight / 2);
  if (!work) return std::nullopt;
  return PanelOrigin{*pill, *work};
}

void pelzan_surface_resize(const fw::App& app, double height, std::optional<double> width) {
  // std::clamp keeps a NaN; a NaN request takes the pill's size instead.
  const double h = std::isnan(height) ? kMinSurfaceHeight : std::clamp(height, kMinSurfaceHeight, kMaxSurfaceHeight);
  const double w = !width || std::isnan(*width) ? kMinSurfaceWidth : std::clamp(*width, kMinSurfaceWidth, kMaxSurfaceWidth);
  store_height(h);
  store_width(w);
  core::DeadlineRace<bool> done;
  auto posted = app.run_on_main_thread([app, done] {
    apply_surface(app);
    done.complete(true);
  });
  if (!posted) return;
  (void)done.wait(app.clock(), app.clock().now() + kResizeWait);
}

void position_float_panel(const fw::App& app) { apply_surface(app); }

double requested_surface_height() {
  std::lock_guard g(g_height_mutex);
  return g_height;
}
double requested_surface_width() {
  std::lock_guard g(g_width_mutex);
  return g_width;
}
std::optional<LogicalPoint> surface_saved_base() {
  std::lock_guard g(g_base_mutex);
  return g_base;
}
bool surface_below() { return g_below.load(); }
void set_surface_below(bool below) { g_below.store(below); }

void reset_float_surface() {
  store_height(kMinSurfaceHeight);
  store_width(kMinSurfaceWidth);
  {
    std::lock_guard g(g_base_mutex);
    g_base.reset();
  }
  g_below.store(false);
}

void reset_anchor_state_for_tests() {
  {
    std::lock_guard g(g_anchor_mutex);
    g_anchor = AnchorState{};
  }
  reset_float_surface();
}

}  // namespace pelzan::editing
