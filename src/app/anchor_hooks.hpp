// Joins the floating panel to the voice-editing module's anchoring: the anchor probe, the
// placement rules and the anchor state behind the panel's show and save hooks, and the panel
// surface's `below` flag.
#pragma once

#include <memory>

namespace pelzan::platform {
class Platform;
}  // namespace pelzan::platform

namespace pelzan::app {

// Installs probe_anchor (over the desktop's foreground window and pointer; an empty probe
// without a desktop), choose_anchor, store_anchor, set_anchor_position and surface_below into
// the panel's hooks (replacing what was there).
void install_float_panel_anchor_hooks(std::shared_ptr<platform::Platform> desktop = nullptr);

}  // namespace pelzan::app
