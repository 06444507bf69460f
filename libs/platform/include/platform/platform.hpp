// The operating-system services the application uses, behind one object per back end: x11
// (a display is present; platform/x11.hpp), wayland (a Wayland session, its X11 windows through
// Xwayland) or fake (tests; platform/fake.hpp). Modules take
// only the interfaces they need, so a test hands them the fake's.
#pragma once

#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/desktop_keys.hpp"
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
  // The kind of session and the mechanisms in use (an X11 desktop: the input watch and XTest).
  virtual DesktopSession session() const { return {}; }
  // Keys bound through the desktop; nothing where the input watch sees every key.
  virtual DesktopKeys* desktop_keys() { return nullptr; }
  // Asks the desktop to put a shown top-level window of this program at (x, y), in physical
  // desktop pixels, where the window manager does not take the window's own move (sway centres
  // floating X11 windows). False where nothing needs asking, or the desktop refused.
  virtual bool place_window(WindowId window, int x, int y) {
    (void)window, (void)x, (void)y;
    return false;
  }
};

}  // namespace pelzan::platform
