// The floating panel's saved position (state/panel_position.hpp), under the shell's own names.
#pragma once

#include "state/panel_position.hpp"

namespace pelzan::app {
using state::clamp_float_panel_position;
using state::float_panel_position_path;
using state::FloatPanelPosition;
using state::load_float_panel_position;
using state::MonitorArea;
using state::parse_float_panel_position;
using state::PixelRect;
using state::reset_float_panel_position_file_for_tests;
using state::serialize_float_panel_position;
using state::store_float_panel_position;
}  // namespace pelzan::app
