#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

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

// The desktop portal's keyboard, opened on a thread of its own: the desktop may first ask the
// user. Until it is open (or where it failed) no keys can be sent.
struct LateKeyboard {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::unique_ptr<SynthesizerFactory> factory;  // set when the desktop allowed the keyboard
  std::string error;                            // why not, once done

  bool ready() {
    std::lock_guard lock(mutex);
    return factory != nullptr;
  }
};

class LateSynthesizers final : public SynthesizerFactory {
 public:
  explicit LateSynthesizers(std::shared_ptr<LateKeyboard> late) : late_(std::move(late)) {}
  std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() override {
    std::lock_guard lock(late_->mutex);
    if (late_->factory) return late_->factory->create();
    if (!late_->done) return std::unexpected(std::string("the desktop has not yet allowed the program to send keys"));
    return std::unexpected(late_->error);
  }

 private:
  std::shared_ptr<LateKeyboard> late_;
};

// The portal's shortcuts, with what became of their binding: a binding the user declined leaves
// the trigger to the X11 windows, and the session says so from then on.
class WatchedPortalKeys final : public DesktopKeys {
 public:
  explicit WatchedPortalKeys(std::unique_ptr<DesktopKeys> inner) : inner_(std::move(inner)) {}
  TriggerMechanism mechanism() const override { return inner_->mechanism(); }
  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(std::string_view id, std::string_view description,
                                                                     const KeyCombo& combo, DesktopKeyHandler handler) override {
    auto bound = inner_->bind(id, description, combo, std::move(handler));
    std::lock_guard lock(mutex_);
    if (bound) failure_.reset();
    else failure_ = bound.error();
    return bound;
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::unique_ptr<DesktopKeys> inner_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

class WaylandPlatform final : public Platform {
 public:
  std::string_view backend_name() const override { return "wayland"; }
  Clipboard& clipboard() override { return clipboard_ ? *clipboard_ : x11_->clipboard(); }
  SynthesizerFactory& synthesizers() override { return synthesizers_ ? *synthesizers_ : x11_->synthesizers(); }
  // Until the portal's keyboard is open, only X11 windows are named (the delivery copies the
  // text for the others).
  Foreground& foreground() override {
    if (late_ && !late_->ready()) return x11_->foreground();
    return foreground_ ? *foreground_ : x11_->foreground();
  }
  InputSource& input() override { return x11_->input(); }
  KeyGrabber& key_grabber() override { return x11_->key_grabber(); }
  Monitors& monitors() override { return x11_->monitors(); }
  PointerMetrics pointer_metrics() const override { return x11_->pointer_metrics(); }
  DesktopSession session() const override {
    DesktopSession s = session_;
    if (portal_keys_) {
      if (auto failed = portal_keys_->failure()) {
        s.trigger = TriggerMechanism::X11Only;
        s.limitation += fmt::format("{}the trigger is seen only while an X11 window has the focus ({})",
                                    s.limitation.empty() ? "" : "; ", *failed);
      }
    }
    if (keys_) s.note = keys_->note();
    if (keys_ && session_.trigger == TriggerMechanism::SwayIpc) {
      // sway no longer holds some of the program's bindings (a reload that left the key to the
      // user's configuration, sway's socket closed, …).
      if (auto lost = keys_->lost("dictate"); !lost.empty() && keys_->lost_to_user("dictate")) {
        // sway gives the key to the user's binding: no window sees it.
        s.trigger = TriggerMechanism::LeftToUser;
        s.limitation += fmt::format("{}Right Ctrl is bound in your sway configuration; the program leaves it to you ({})",
                                    s.limitation.empty() ? "" : "; ", lost);
      } else if (!lost.empty()) {
        s.trigger = TriggerMechanism::X11Only;
        s.limitation += fmt::format("{}the trigger is seen only while an X11 window has the focus ({})",
                                    s.limitation.empty() ? "" : "; ", lost);
      } else if (auto other = keys_->lost(); !other.empty()) {
        s.limitation += fmt::format("{}{}", s.limitation.empty() ? "" : "; ", other);
      }
    }
    if (late_ && !late_->ready()) {
      s.paste = PasteMechanism::ClipboardOnly;
      std::lock_guard lock(late_->mutex);
      const std::string why = late_->done ? late_->error : "the desktop has not yet allowed the program to send keys";
      s.limitation += fmt::format("{}the text is only copied for Wayland windows ({})", s.limitation.empty() ? "" : "; ", why);
    }
    return s;
  }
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
  std::shared_ptr<LateKeyboard> late_;  // the portal's keyboard while it may still be opening
  WatchedPortalKeys* portal_keys_ = nullptr;  // keys_, when they are the portal's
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
    auto late = std::make_shared<LateKeyboard>();
    std::thread([late, open = std::move(options.portal_keyboard)] {
      auto k = open();
      {
        std::lock_guard lock(late->mutex);
        late->done = true;
        if (k) late->factory = std::move(*k);
        else late->error = k.error();
        late->done_cv.notify_all();
      }
      if (k) spdlog::info("[Platform] the desktop portal's keyboard is open: paste {}", paste_mechanism_name(PasteMechanism::PortalKeyboard));
      else spdlog::warn("[Platform] the desktop portal's keyboard: {}", k.error());
    }).detach();
    std::unique_lock lock(late->mutex);
    late->done_cv.wait_for(lock, options.portal_keyboard_wait, [&] { return late->done; });
    if (late->factory) {
      p->synthesizers_ = std::move(late->factory);
      p->session_.paste = PasteMechanism::PortalKeyboard;
    } else if (late->done) {
      keys_lack += (keys_lack.empty() ? "" : "; ") + late->error;
    } else {
      // Still waiting for the user: the program starts meanwhile and sends keys once allowed.
      spdlog::info("[Platform] waiting for the desktop to allow the program's keys; the start goes on");
      p->synthesizers_ = std::make_unique<LateSynthesizers>(late);
      p->session_.paste = PasteMechanism::PortalKeyboard;
      p->late_ = late;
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
    std::optional<std::uint32_t> account = options.sway_peer_uid;
    if (const char* named = std::getenv("PELZAN_SWAY_PEER_UID"); !account && named && *named) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(named, &end, 10);
      if (end && *end == '\0' && uid <= UINT32_MAX) account = static_cast<std::uint32_t>(uid);
    }
    auto k = wayland::open_sway_keys(sway, account, options.sway_record_dir);
    if (k) {
      p->keys_ = std::move(*k);
      p->session_.trigger = TriggerMechanism::SwayIpc;
    } else {
      // Also a socket another account holds: the program goes on without sway's IPC.
      spdlog::warn("[Platform] sway's IPC is not used: {}", k.error());
      trigger_lack = k.error();
    }
  }
  // The desktop portal's GlobalShortcuts (KDE Plasma, GNOME 48+, and wlroots compositors whose
  // portal offers them) where the compositor gave no way of its own.
  if (!p->keys_ && options.portal_shortcuts) {
    auto k = options.portal_shortcuts();
    if (k) {
      auto watched = std::make_unique<WatchedPortalKeys>(std::move(*k));
      p->portal_keys_ = watched.get();
      p->keys_ = std::move(watched);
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
