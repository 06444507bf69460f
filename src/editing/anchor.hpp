// Where the floating panel's pill sits and how the panel window grows around it.
//
// - The anchor placement: computed from a probe of the user's focus (caret, field, window,
//   pointer) when the panel is shown, and replaced by the user's own position once the panel
//   is dragged (the override).
// - The panel surface: the size the front end asks for (pelzan_surface_resize) and how the
//   window is resized and moved so that it stays inside the work area, growing from the pill.
//
// Everything here is in logical pixels (physical pixels divided by the monitor's scale
// factor) unless a name says otherwise. Each process-wide value has a lock of its own, taken
// one at a time; the `below` flag is atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelzan::framework {
class App;
class Window;
struct Monitor;
}  // namespace pelzan::framework
namespace pelzan::platform {
class Foreground;
}  // namespace pelzan::platform

namespace pelzan::editing {

// The label of the floating panel's window.
inline constexpr std::string_view kPanelLabel = "float-panel";

// ---- geometry ----------------------------------------------------------------------------------

struct LogicalPoint {
  double x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
// left <= x < right and top <= y < bottom.
struct LogicalRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool contains(double x, double y) const { return left <= x && x < right && top <= y && y < bottom; }
  bool operator==(const LogicalRect&) const = default;
};
// One monitor in logical pixels (the shell's MonitorArea is the physical form).
struct LogicalMonitorArea {
  LogicalRect rect;  // the whole monitor
  LogicalRect work;  // less task bars and docks
  bool operator==(const LogicalMonitorArea&) const = default;
};
struct ProbeRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The pill's geometry.
inline constexpr double kPillWidth = 480, kPillHeight = 76;
inline constexpr double kAnchorGap = 6, kPanelMarginOverlap = 18, kRoomNeeded = 380, kTopMargin = 4;
inline constexpr double kMinSurfaceHeight = 76, kMaxSurfaceHeight = 560;
inline constexpr double kMinSurfaceWidth = 480, kMaxSurfaceWidth = 720;

// The framework's monitors in logical pixels, in its order; a scale factor that is not finite
// or not above 0 counts as 1.
std::vector<LogicalMonitorArea> monitor_logical_rects(std::span<const framework::Monitor> monitors);
// The application's monitors so converted (empty when they cannot be listed).
std::vector<LogicalMonitorArea> monitor_work_areas(const framework::App& app);

// ---- anchoring ---------------------------------------------------------------------------------

// What is known about the user's focus.
struct AnchorProbe {
  std::optional<ProbeRect> caret;
  std::optional<ProbeRect> field;
  std::optional<ProbeRect> window;
  std::optional<LogicalPoint> pointer;
};

struct Anchored {
  LogicalPoint pill;  // top-left corner of the 480 x 76 pill
  bool below = false;  // the panel opens below the anchor and grows downwards
  bool operator==(const Anchored&) const = default;
};
struct OnDisplay {
  LogicalRect work;  // the work area of the display the panel belongs on
  bool operator==(const OnDisplay&) const = default;
};
using AnchorPlacement = std::variant<Anchored, OnDisplay>;

// "Anchored { pill: LogicalPoint { x: 1.0, y: 2.0 }, below: true }", "OnDisplay { work: … }";
// an absent placement is "None", a present one "Some(…)".
std::string debug_form(const AnchorPlacement& placement);
std::string debug_form(const std::optional<AnchorPlacement>& placement);

// The probe of the foreground application. An X11 program cannot read another
// application's caret or focused field, so those stay absent; the foreground window (with its
// window-manager frame) and the pointer are filled in, in logical pixels of the monitor they
// stand on. Without a desktop (no `foreground`) the probe is empty.
AnchorProbe probe_anchor(platform::Foreground* foreground, std::span<const framework::Monitor> monitors);

// The placement rules (a pure function): the caret, else the field, anchors the pill above or
// below it; else the display of the window, else of the pointer; else none.
std::optional<AnchorPlacement> compute_anchor_placement(const AnchorProbe& probe,
                                                        std::span<const LogicalMonitorArea> monitors);

// Stores a refresh's placement (possibly none) and removes the override.
void store_anchor_placement(std::optional<AnchorPlacement> placement);
// The `below` of an Anchored placement; none when unset, overridden or not Anchored.
std::optional<bool> current_anchor();
// None when unset; the override as Anchored when there is one; else the stored placement.
std::optional<AnchorPlacement> current_anchor_placement();
// The monitor of an OnDisplay placement (the one whose logical work area it holds); nothing
// for any other placement or when that monitor is gone.
std::optional<framework::Monitor> anchor_display(const framework::App& app);
// After the user moved the panel: once a refresh has run, the pill's corner becomes the
// override, with the `below` flag of this moment.
void set_anchor_position(double x, double y);

// ---- the panel surface -------------------------------------------------------------------------

// The logical work area of the monitor that contains the point; else of the window's monitor;
// else of the primary monitor; else none.
std::optional<LogicalRect> work_area_at(const framework::Window& window, double x, double y);

struct PanelOrigin {
  LogicalPoint pill;
  LogicalRect work;
};
// Where the pill of the window "float-panel" stands and the work area around it.
std::optional<PanelOrigin> float_panel_origin(const framework::App& app);

// pelzan_surface_resize: stores the requested size (height limited to 76..560, width to
// 480..720, 480 when absent), applies it on the main thread and waits for that at most 250 ms.
void pelzan_surface_resize(const framework::App& app, double height, std::optional<double> width);
// Applies the requested size to the shown panel (on the calling thread; window requests are
// carried out by the framework). Used when the panel is shown without activation.
void position_float_panel(const framework::App& app);

// The surface values.
double requested_surface_height();
double requested_surface_width();
std::optional<LogicalPoint> surface_saved_base();
bool surface_below();
void set_surface_below(bool below);
// Height 76, width 480, no saved base, `below` cleared (the end of feed-forward mode).
void reset_float_surface();

// For tests: anchor state unset and the surface back to its start.
void reset_anchor_state_for_tests();

}  // namespace pelzan::editing
