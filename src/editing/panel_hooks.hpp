// Joins the floating panel of the shell to this module: the anchor probe, the placement rules
// and the anchor state behind the panel's show and save hooks, and the surface's `below` flag.
#pragma once

namespace pelzan::editing {

// Installs probe_anchor, choose_anchor, store_anchor, set_anchor_position and surface_below
// into the panel's hooks (replacing what was there).
void install_float_panel_anchor_hooks();

}  // namespace pelzan::editing
