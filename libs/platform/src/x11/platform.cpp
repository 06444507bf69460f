#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform {
namespace {

class X11Platform final : public Platform {
 public:
  std::string_view backend_name() const override { return "x11"; }
  Clipboard& clipboard() override { return *clipboard_; }
  SynthesizerFactory& synthesizers() override { return *synthesizers_; }
  Foreground& foreground() override { return *foreground_; }
  InputSource& input() override { return *input_; }
  KeyGrabber& key_grabber() override { return *grabber_; }
  Monitors& monitors() override { return *monitors_; }
  PointerMetrics pointer_metrics() const override { return {}; }

  std::shared_ptr<x11::SharedConnection> shared_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<SynthesizerFactory> synthesizers_;
  std::unique_ptr<Foreground> foreground_;
  std::unique_ptr<InputSource> input_;
  std::unique_ptr<KeyGrabber> grabber_;
  std::unique_ptr<Monitors> monitors_;
};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> open_x11_platform(std::string_view display_name) {
  std::string display(display_name);
  auto conn = x11::Connection::open(display);
  if (!conn) return std::unexpected(conn.error());
  Display* dpy = (*conn)->dpy();
  int opcode, event, error, major, minor;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
    return std::unexpected(std::string("the X server lacks the XTest extension"));
  if (!XFixesQueryExtension(dpy, &event, &error))
    return std::unexpected(std::string("the X server lacks the XFixes extension"));
  major = 2;
  minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
    return std::unexpected(std::string("the X server lacks XInput 2.2"));

  auto p = std::make_unique<X11Platform>();
  p->shared_ = std::make_shared<x11::SharedConnection>();
  p->shared_->conn = std::move(*conn);
  auto clipboard = x11::make_clipboard(display);
  if (!clipboard) return std::unexpected(clipboard.error());
  p->clipboard_ = std::move(*clipboard);
  p->synthesizers_ = x11::make_synthesizers(display);
  p->foreground_ = x11::make_foreground(p->shared_);
  p->monitors_ = x11::make_monitors(p->shared_);
  p->input_ = x11::make_input_source(display);
  p->grabber_ = x11::make_key_grabber(display);
  return std::unique_ptr<Platform>(std::move(p));
}

}  // namespace pelzan::platform
