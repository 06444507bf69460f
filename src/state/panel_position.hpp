// Where the floating panel stands: the file "float-panel-position.json" and the rule that
// turns a saved position into a place inside a monitor's work area. Shared by the floating
// panel (the shell) and the review card, which stands where the panel stands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelzan::state {

struct FloatPanelPosition {
    std::int32_t x = 0;
    std::int32_t bottom = 0;  // y of the panel's lower edge
    bool operator==(const FloatPanelPosition&) const = default;
};

struct PixelRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};

struct MonitorArea {
    PixelRect bounds;     // the whole monitor
    PixelRect work_area;  // less the panels and docks
    bool primary = false;
};

// Places a panel of `width` x `height` physical pixels. The monitor is the first whose bounds
// contain the saved (x + width / 2, bottom - 1), else the primary one; without a primary
// monitor there is no placement. x stays within the work area horizontally (its left edge
// when the panel is wider); bottom stays within [top + height, top + work height], so the
// panel never leaves the work area vertically.
// The monitor a panel of `width` physical pixels stands on (the rule below); nothing without
// a primary monitor.
const MonitorArea* float_panel_monitor(std::span<const MonitorArea> monitors,
                                       const std::optional<FloatPanelPosition>& saved, std::int32_t width);
std::optional<FloatPanelPosition> clamp_float_panel_position(std::span<const MonitorArea> monitors,
                                                             const std::optional<FloatPanelPosition>& saved,
                                                             std::int32_t width, std::int32_t height);

// Compact {"x":..,"bottom":..}.
std::string serialize_float_panel_position(const FloatPanelPosition& p);
// Accepts the object form (both keys, 32-bit integers, other keys ignored) or [x, bottom].
std::optional<FloatPanelPosition> parse_float_panel_position(std::string_view text);

std::expected<std::filesystem::path, std::string> float_panel_position_path();
// The saved position; nothing when there is none. A damaged file is moved aside to
// "float-panel-position.json.damaged-…" (with a warning) and reads as none; a file that cannot
// be read reads as none and is not written over in this run.
std::optional<FloatPanelPosition> load_float_panel_position();
// Writes the file whole through a temporary file and a rename.
std::expected<void, std::string> store_float_panel_position(const FloatPanelPosition& p);

// For tests: forgets which position files this run could not read.
void reset_float_panel_position_file_for_tests();

}  // namespace pelzan::state
