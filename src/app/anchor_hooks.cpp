#include "app/anchor_hooks.hpp"

#include <any>

#include "app/float_panel.hpp"
#include "editing/anchor.hpp"
#include "platform/platform.hpp"

namespace pelzan::app {

namespace fw = framework;

void install_float_panel_anchor_hooks(std::shared_ptr<platform::Platform> desktop) {
  app::update_float_panel_hooks([desktop](app::FloatPanelHooks& h) {
    // The probe may be abandoned at its budget: it holds the platform itself.
    h.probe_anchor = [desktop](const std::vector<fw::Monitor>& monitors) -> std::expected<app::AnchorProbeResult, std::string> {
      const editing::AnchorProbe probe = editing::probe_anchor(desktop ? &desktop->foreground() : nullptr, monitors);
      app::AnchorProbeResult r;
      r.caret = probe.caret.has_value();
      r.field = probe.field.has_value();
      r.window = probe.window.has_value();
      r.pointer = probe.pointer.has_value();
      r.data = probe;
      return r;
    };
    h.choose_anchor = [](const app::AnchorProbeResult& found, const std::vector<fw::Monitor>& monitors) {
      const auto* probe = std::any_cast<editing::AnchorProbe>(&found.data);
      const auto areas = editing::monitor_logical_rects(monitors);
      auto placement = editing::compute_anchor_placement(probe ? *probe : editing::AnchorProbe{}, areas);
      app::AnchorPlacement chosen;
      chosen.debug = editing::debug_form(placement);
      chosen.data = std::move(placement);
      return chosen;
    };
    h.store_anchor = [](const app::AnchorPlacement& chosen) {
      const auto* placement = std::any_cast<std::optional<editing::AnchorPlacement>>(&chosen.data);
      editing::store_anchor_placement(placement ? *placement : std::nullopt);
    };
    h.set_anchor_position = [](double x, double y) { editing::set_anchor_position(x, y); };
    h.surface_below = [] { return editing::surface_below(); };
  });
}

}  // namespace pelzan::app
