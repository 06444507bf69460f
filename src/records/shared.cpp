#include "records/shared.hpp"

namespace pelzan::records {

NativeStatus native_status_here() { return NativeStatus{}; }

void write_audio_duration(json::Writer& w, const std::optional<double>& v) {
  // Writer::f64 writes a value that is not finite as null.
  if (v)
    w.f64(*v);
  else
    w.null();
}

}  // namespace pelzan::records
