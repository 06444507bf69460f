// The shell's commands whose bodies are built.
#include "dispatch/registry.hpp"
#include "records/shared.hpp"

namespace pelzan::dispatch {

void wire_shell(Registry& r) {
  r.bind<"pelzan_native_status">([] { return records::native_status_here(); });
}

}  // namespace pelzan::dispatch
