#include "editing/panel_hooks.hpp"

#include <any>

#include "app/float_panel.hpp"
#include "editing/anchor.hpp"

namespace pelzan::editing {

namespace fw = framework;

// The floating panel's anchoring: the probe, the placement rules and the anchor state of the
// voice-editing module, and the surface's `below` flag.
void install_float_panel_anchor_hooks() {
  app::update_float_panel_hooks([](app::FloatPanelHooks& h) {
    h.probe_anchor = [](const std::vector<fw::Monitor>&) -> std::expected<app::AnchorProbeResult, std::string> {
      const AnchorProbe probe = probe_anchor();
      app::AnchorProbeResult r;
      r.caret = probe.caret.has_value();
      r.field = probe.field.has_value();
      r.window = probe.window.has_value();
      r.pointer = probe.pointer.has_value();
      r.data = probe;
      return r;
    };
    h.choose_anchor = [](const app::AnchorProbeResult& found, const std::vector<fw::Monitor>& monitors) {
      const auto* probe = std::any_cast<AnchorProbe>(&found.data);
      const auto areas = monitor_logical_rects(monitors);
      auto placement = compute_anchor_placement(probe ? *probe : AnchorProbe{}, areas);
      app::AnchorPlacement chosen;
      chosen.debug = debug_form(placement);
      chosen.data = std::move(placement);
      return chosen;
    };
    h.store_anchor = [](const app::AnchorPlacement& chosen) {
      const auto* placement = std::any_cast<std::optional<AnchorPlacement>>(&chosen.data);
      store_anchor_placement(placement ? *placement : std::nullopt);
    };
    h.set_anchor_position = [](double x, double y) { set_anchor_position(x, y); };
    h.surface_below = [] { return surface_below(); };
  });
}

}  // namespace pelzan::editing
