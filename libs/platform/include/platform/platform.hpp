// The operating-system services the application uses, behind one object per back end: x11
// (a display is present; platform/x11.hpp) or fake (tests; platform/fake.hpp). Modules take
// only the interfaces they need, so a test hands them the fake's.
#pragma once

#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/foreground.hpp"
#include "platform/input_monitor.hpp"
#include "platform/key_grab.hpp"
#include "platform/monitors.hpp"
#include "platform/synthesizer.hpp"

namespace pelzan::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string_view backend_name() const = 0;  // "x11" or "fake"
  virtual Clipboard& clipboard() = 0;
  virtual SynthesizerFactory& synthesizers() = 0;
  virtual Foreground& foreground() = 0;
  virtual InputSource& input() = 0;
  virtual KeyGrabber& key_grabber() = 0;
  virtual Monitors& monitors() = 0;
  virtual PointerMetrics pointer_metrics() const = 0;
};

}  // namespace pelzan::platform
