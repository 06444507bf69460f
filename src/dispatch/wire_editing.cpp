// Voice editing's commands: the floating panel's surface size.
#include "dispatch/registry.hpp"
#include "editing/anchor.hpp"

namespace pelzan::dispatch {

void wire_editing(Registry& r) {
  r.bind<"pelzan_surface_resize">([](const framework::App& app, double height, std::optional<double> width) {
    editing::pelzan_surface_resize(app, height, width);
  });
}

}  // namespace pelzan::dispatch
