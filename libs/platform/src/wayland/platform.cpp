#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/wayland.hpp"
#include "platform/x11.hpp"
#include "wayland/parts.hpp"

namespace pelzan::platform {
namespace {

std::string env_or(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "sway:wlroots" → "sway"
std::string first_desktop(const std::string& list) { return list.substr(0, list.find(':')); }

class WaylandPlatform final : public Platform {
 public:
  std::string_view backend_name() const override { return "wayland"; }
  Clipboard& clipboard() override { return clipboard_ ? *clipboard_ : x11_->clipboard(); }
  SynthesizerFactory& synthesizers() override { return synthesizers_ ? *synthesizers_ : x11_->synthesizers(); }
  Foreground& foreground() override { return foreground_ ? *foreground_ : x11_->foreground(); }
  InputSource& input() override { return x11_->input(); }
  KeyGrabber& key_grabber() override { return x11_->key_grabber(); }
  Monitors& monitors() override { return x11_->monitors(); }
  PointerMetrics pointer_metrics() const override { return x11_->pointer_metrics(); }
  DesktopSession session() const override { return session_; }
  DesktopKeys* desktop_keys() override { return keys_.get(); }
  bool place_window(WindowId window, int x, int y) override {
    return keys_ && session_.trigger == TriggerMechanism::SwayIpc && wayland::sway_place_window(*keys_, window, x, y);
  }

  // Declared first, dropped last: the Wayland foreground asks it about X11 windows.
  std::unique_ptr<Platform> x11_;
  std::shared_ptr<wayland::Connection> conn_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<SynthesizerFactory> synthesizers_;
  std::unique_ptr<DesktopKeys> keys_;
  // After the keys: dropped before them, as it asks sway through them.
  std::unique_ptr<Foreground> foreground_;
  DesktopSession session_;
};

}  // namespace

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

std::expected<std::unique_ptr<Platform>, std::string> open_wayland_platform(WaylandOptions options) {
  auto x11 = open_x11_platform(options.x11_display);
  if (!x11) return std::unexpected("Xwayland: " + x11.error());
  auto p = std::make_unique<WaylandPlatform>();
  p->x11_ = std::move(*x11);
  p->session_.kind = SessionKind::Wayland;
  p->session_.desktop = first_desktop(env_or(options.desktop, "XDG_CURRENT_DESKTOP"));
  std::vector<std::string> lacks;

  auto conn = wayland::Connection::open(options.wayland_display);
  if (conn) {
    p->conn_ = std::move(*conn);
    if (auto c = wayland::make_clipboard(p->conn_)) p->clipboard_ = std::move(*c);
    else spdlog::warn("[Platform] Wayland clipboard: {}; the clipboard goes through Xwayland", c.error());
  } else {
    spdlog::warn("[Platform] {}", conn.error());
    lacks.push_back(conn.error());
  }

  // Keys: the compositor's virtual keyboard, else the portal's, else XTest (X11 windows only).
  std::string keys_lack;
  if (p->conn_) {
    auto k = wayland::make_virtual_keyboards(p->conn_, env_or(options.keyboard_layout, "XKB_DEFAULT_LAYOUT"));
    if (k) {
      p->synthesizers_ = std::move(*k);
      p->session_.paste = PasteMechanism::VirtualKeyboard;
    } else {
      keys_lack = k.error();
    }
  }
  if (!p->synthesizers_ && options.portal_keyboard) {
    auto k = options.portal_keyboard();
    if (k) {
      p->synthesizers_ = std::move(*k);
      p->session_.paste = PasteMechanism::PortalKeyboard;
    } else {
      keys_lack += (keys_lack.empty() ? "" : "; ") + k.error();
    }
  }
  if (!p->synthesizers_) {
    // XTest through Xwayland reaches X11 windows only: for a Wayland window the text is left on
    // the clipboard. The foreground then names X11 windows only (nothing while a Wayland window
    // has the focus), which is how the delivery tells the two apart.
    p->session_.paste = PasteMechanism::ClipboardOnly;
    lacks.push_back(fmt::format("the text is only copied for Wayland windows ({})",
                                keys_lack.empty() ? "no virtual keyboard" : keys_lack));
  }

  // The trigger: sway's own bindings, else the portal's shortcuts, else Xwayland's input watch.
  std::string trigger_lack;
  const std::string sway = env_or(options.sway_socket, "SWAYSOCK");
  if (!sway.empty()) {
    auto k = wayland::open_sway_keys(sway);
    if (k) {
      p->keys_ = std::move(*k);
      p->session_.trigger = TriggerMechanism::SwayIpc;
    } else {
      trigger_lack = k.error();
    }
  }
  // The desktop portal's GlobalShortcuts (KDE Plasma, GNOME 48+, and wlroots compositors whose
  // portal offers them) where the compositor gave no way of its own.
  if (!p->keys_ && options.portal_shortcuts) {
    auto k = options.portal_shortcuts();
    if (k) {
      p->keys_ = std::move(*k);
      p->session_.trigger = TriggerMechanism::PortalShortcuts;
    } else {
      trigger_lack += (trigger_lack.empty() ? "" : "; ") + k.error();
    }
  }
  if (p->synthesizers_ && p->conn_) {
    std::function<std::optional<std::uint32_t>()> focused_pid;
    if (p->session_.trigger == TriggerMechanism::SwayIpc)
      focused_pid = [keys = p->keys_.get()] { return wayland::sway_focused_pid(*keys); };
    p->foreground_ = wayland::make_foreground(p->conn_, p->x11_->foreground(), std::move(focused_pid));
  }
  if (!p->keys_) {
    p->session_.trigger = TriggerMechanism::X11Only;
    lacks.push_back(fmt::format("the trigger is seen only while an X11 window has the focus ({})",
                                trigger_lack.empty() ? "no way to bind keys on this desktop" : trigger_lack));
  }
  for (const auto& l : lacks) p->session_.limitation += (p->session_.limitation.empty() ? "" : "; ") + l;
  return std::unique_ptr<Platform>(std::move(p));
}

}  // namespace pelzan::platform
