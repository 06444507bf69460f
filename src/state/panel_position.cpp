#include "state/panel_position.hpp"

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace pelzan::state {
namespace {

bool contains(const PixelRect& r, std::int64_t px, std::int64_t py) {
    return r.left <= px && px < std::int64_t{r.left} + r.width && r.top <= py && py < std::int64_t{r.top} + r.height;
}

std::int32_t sat(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> as_i32(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
}

}  // namespace

const MonitorArea* float_panel_monitor(std::span<const MonitorArea> monitors,
                                       const std::optional<FloatPanelPosition>& saved, std::int32_t width) {
    if (saved) {
        std::int64_t px = std::int64_t{saved->x} + width / 2;
        std::int64_t py = std::int64_t{saved->bottom} - 1;
        for (const auto& m : monitors)
            if (contains(m.bounds, px, py)) return &m;
    }
    for (const auto& m : monitors)
        if (m.primary) return &m;
    return nullptr;
}

std::optional<FloatPanelPosition> clamp_float_panel_position(std::span<const MonitorArea> monitors,
                                                             const std::optional<FloatPanelPosition>& saved,
                                                             std::int32_t width, std::int32_t height) {
    const MonitorArea* chosen = float_panel_monitor(monitors, saved, width);
    if (chosen == nullptr) return std::nullopt;

    const auto& wa = chosen->work_area;
    std::int64_t wx = wa.left, wy = wa.top, ww = wa.width, wh = wa.height;
    std::int64_t x0 = saved ? std::int64_t{saved->x} : wx + (ww - width) / 2;
    std::int64_t right = std::max(wx + ww - width, wx);
    std::int64_t x = std::clamp(x0, wx, right);
    std::int64_t lowest = wy + wh;
    std::int64_t highest = std::min(wy + std::max<std::int64_t>(height, 0), lowest);
    std::int64_t bottom = saved ? std::clamp<std::int64_t>(saved->bottom, highest, lowest) : lowest;
    return FloatPanelPosition{sat(x), sat(bottom)};
}

std::string serialize_float_panel_position(const FloatPanelPosition& p) {
    return "{\"x\":" + std::to_string(p.x) + ",\"bottom\":" + std::to_string(p.bottom) + "}";
}

std::optional<FloatPanelPosition> parse_float_panel_position(std::string_view text) {
    auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    std::optional<std::int32_t> x, bottom;
    if (v.is_object()) {
        if (!v.contains("x") || !v.contains("bottom")) return std::nullopt;
        x = as_i32(v["x"]);
        bottom = as_i32(v["bottom"]);
    } else if (v.is_array() && v.size() == 2) {
        x = as_i32(v[0]);
        bottom = as_i32(v[1]);
    }
    if (!x || !bottom) return std::nullopt;
    return FloatPanelPosition{*x, *bottom};
}

std::expected<std::filesystem::path, std::string> float_panel_position_path() {
    auto dir = config::user_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "float-panel-position.json";
}

namespace {

// The file under the shared rule for store files: a damaged file is kept aside before the
// default place is used; one that cannot be read is never written over in this run.
core::StoreFile& position_file() {
    static core::StoreFile file("[FloatPanel]", [] { return config::log_target("pelzan::app::float_panel"); });
    return file;
}

}  // namespace

std::optional<FloatPanelPosition> load_float_panel_position() {
    auto path = float_panel_position_path();
    if (!path) return std::nullopt;
    std::optional<FloatPanelPosition> saved;
    position_file().load(*path, [&](std::string_view text) -> std::expected<void, std::string> {
        saved = parse_float_panel_position(text);
        if (!saved) return std::unexpected(std::string("not a position: {\"x\": integer, \"bottom\": integer} or [x, bottom]"));
        return {};
    });
    return saved;
}

std::expected<void, std::string> store_float_panel_position(const FloatPanelPosition& p) {
    auto path = float_panel_position_path();
    if (!path) return std::unexpected(path.error());
    // A file not looked at yet in this run is looked at first, so that one that cannot be read
    // is never replaced.
    (void)load_float_panel_position();
    if (auto writable = position_file().check_writable(*path); !writable) return writable;
    if (const int err = core::make_private_folders(path->parent_path()); err != 0)
        return std::unexpected(std::generic_category().message(err));
    if (auto written = core::write_file_atomically(*path, serialize_float_panel_position(p)); !written)
        return std::unexpected(std::string(std::strerror(written.error())));
    return {};
}

void reset_float_panel_position_file_for_tests() { position_file().reset(); }

}  // namespace pelzan::state
