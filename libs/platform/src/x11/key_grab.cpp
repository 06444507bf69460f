// Key grabs: passive grabs (XGrabKey, keyboard frozen until we decide) on the root window,
// held by one thread with its own connection. For a swallowed press the grab it activated is
// let go at once, so the release and any other keys go where they would; a press handed on
// is replayed as if nothing had grabbed it.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "x11/jobs.hpp"
#include "x11/keymap.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform::x11 {
namespace {

constexpr const char* kClosed = "the key grab's X connection is closed";

class GrabService {
 public:
  explicit GrabService(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), dpy_(conn_->dpy()) {
    load_keyboard();
    thread_ = std::thread([this] { run(); });
  }

  ~GrabService() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    jobs.wake();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  JobQueue jobs;

  // ---- on the service thread

  std::expected<std::uint64_t, std::string> add(const KeyCombo& combo, GrabHandler handler) {
    Entry e{next_id_++, combo, std::make_shared<GrabHandler>(std::move(handler)), {}, {}};
    if (auto r = resolve(e); !r) return std::unexpected(r.error());
    std::vector<std::pair<unsigned, unsigned>> fresh;
    for (unsigned kc : e.keycodes)
      for (unsigned m : e.masks)
        if (refs_[{kc, m}]++ == 0) fresh.emplace_back(kc, m);
    auto err = conn_->trap([&] {
      for (auto [kc, m] : fresh) grab_one(kc, m);
    });
    if (err && e.combo.modifiers) {
      release(e);
      return std::unexpected(fmt::format("the key combination is held by another application ({})", *err));
    }
    if (err) {
      // Another application holds some combinations of these keys: grab the others one by one.
      for (auto [kc, m] : fresh) {
        if (m != static_cast<unsigned>(AnyModifier)) continue;
        if (!conn_->trap([&] { grab_one(kc, m); })) continue;
        conn_->trap([&] {
          for (unsigned mask = 0; mask < 256; ++mask) grab_one(kc, mask);
        });
      }
    }
    entries_.push_back(std::move(e));
    return entries_.back().id;
  }

  void remove(std::uint64_t id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;
    Entry e = std::move(*it);
    entries_.erase(it);
    release(e);
  }

 private:
  struct Entry {
    std::uint64_t id;
    KeyCombo combo;
    std::shared_ptr<GrabHandler> handler;
    std::vector<unsigned> keycodes;
    std::vector<unsigned> masks;
  };

  void grab_one(unsigned kc, unsigned mask) {
    XGrabKey(dpy_, static_cast<int>(kc), mask, conn_->root(), False, GrabModeAsync, GrabModeSync);
  }

  void load_keyboard() {
    keymap_.load(dpy_);
    alt_mask_ = super_mask_ = num_mask_ = scroll_mask_ = 0;
    XModifierKeymap* mm = XGetModifierMapping(dpy_);
    if (!mm) return;
    for (int mod = 3; mod < 8; ++mod) {  // Shift, Lock and Control are fixed
      for (int j = 0; j < mm->max_keypermod; ++j) {
        KeyCode kc = mm->modifiermap[mod * mm->max_keypermod + j];
        if (!kc) continue;
        for (int level = 0; level < 4; ++level) {
          KeySym ks = XkbKeycodeToKeysym(dpy_, kc, 0, level);
          unsigned bit = 1u << mod;
          if (ks == XK_Alt_L || ks == XK_Alt_R || ks == XK_Meta_L || ks == XK_Meta_R) alt_mask_ |= bit;
          if (ks == XK_Super_L || ks == XK_Super_R) super_mask_ |= bit;
          if (ks == XK_Num_Lock) num_mask_ |= bit;
          if (ks == XK_Scroll_Lock) scroll_mask_ |= bit;
        }
      }
    }
    XFreeModifiermap(mm);
    // A bit shared with another role would make the variants below wrong; keep roles apart.
    num_mask_ &= ~(alt_mask_ | super_mask_);
    scroll_mask_ &= ~(alt_mask_ | super_mask_ | num_mask_);
  }

  unsigned x_mask(Modifiers m) const {
    unsigned x = 0;
    if (m & ModShift) x |= ShiftMask;
    if (m & ModCtrl) x |= ControlMask;
    if (m & ModAlt) x |= alt_mask_;
    if (m & ModSuper) x |= super_mask_;
    return x;
  }

  Modifiers from_x(unsigned state) const {
    Modifiers m = 0;
    if (state & ShiftMask) m |= ModShift;
    if (state & ControlMask) m |= ModCtrl;
    if (alt_mask_ && (state & alt_mask_)) m |= ModAlt;
    if (super_mask_ && (state & super_mask_)) m |= ModSuper;
    return m;
  }

  unsigned relevant() const { return ShiftMask | ControlMask | alt_mask_ | super_mask_; }

  std::expected<void, std::string> resolve(Entry& e) {
    e.keycodes = e.combo.every_unnamed_key ? keymap_.unnamed_keycodes() : keymap_.keycodes_of(e.combo.key);
    if (e.keycodes.empty()) {
      if (e.combo.every_unnamed_key) return std::unexpected(std::string("this keyboard has no keys without a name"));
      return std::unexpected(fmt::format("no key for {} on this keyboard", describe_key(e.combo.key)));
    }
    e.masks.clear();
    if (!e.combo.modifiers) {
      e.masks.push_back(AnyModifier);
      return {};
    }
    Modifiers m = *e.combo.modifiers;
    if ((m & ModAlt) && !alt_mask_) return std::unexpected(std::string("this keyboard has no Alt modifier"));
    if ((m & ModSuper) && !super_mask_) return std::unexpected(std::string("this keyboard has no Super modifier"));
    unsigned base = x_mask(m);
    std::set<unsigned> masks;
    for (unsigned lock : {0u, static_cast<unsigned>(LockMask)})
      for (unsigned num : {0u, num_mask_})
        for (unsigned scroll : {0u, scroll_mask_}) masks.insert(base | lock | num | scroll);
    e.masks.assign(masks.begin(), masks.end());
    return {};
  }

  // Drops the entry's references and lets go of what nobody needs any more.
  void release(const Entry& e) {
    std::set<unsigned> touched;
    for (unsigned kc : e.keycodes)
      for (unsigned m : e.masks) {
        auto it = refs_.find({kc, m});
        if (it == refs_.end()) continue;
        if (--it->second == 0) {
          refs_.erase(it);
          touched.insert(kc);
        }
      }
    conn_->trap([&] {
      for (unsigned kc : touched) regrab(kc);
    });
  }

  // Let go of every grab of the keycode, then take again those still wanted (an ungrab of one
  // combination would also end the same combination inside a grab with any modifiers).
  void regrab(unsigned kc) {
    XUngrabKey(dpy_, static_cast<int>(kc), AnyModifier, conn_->root());
    auto any = refs_.find({kc, static_cast<unsigned>(AnyModifier)});
    if (any != refs_.end()) grab_one(kc, AnyModifier);
    for (const auto& [key, count] : refs_)
      if (key.first == kc && key.second != static_cast<unsigned>(AnyModifier)) grab_one(kc, key.second);
  }

  // The keyboard map changed (or only seems to: the server announces a new map each time
  // input switches between devices, XTest included). Only keycodes whose grabs differ are
  // touched, so a grab never lapses for a map that stayed the same.
  void remap() {
    auto old = refs_;
    refs_.clear();
    load_keyboard();
    for (auto& e : entries_) {
      if (!resolve(e)) {
        e.keycodes.clear();
        continue;
      }
      for (unsigned kc : e.keycodes)
        for (unsigned m : e.masks) ++refs_[{kc, m}];
    }
    std::set<unsigned> touched;
    for (const auto& [key, count] : old)
      if (!refs_.contains(key)) touched.insert(key.first);
    for (const auto& [key, count] : refs_)
      if (!old.contains(key)) touched.insert(key.first);
    if (touched.empty()) return;
    conn_->trap([&] {
      for (unsigned kc : touched) regrab(kc);
    });
  }

  std::vector<VirtualKey> held_modifiers() {
    std::vector<VirtualKey> out;
    char keys[32] = {0};
    XQueryKeymap(dpy_, keys);
    for (int kc = keymap_.min_keycode(); kc <= keymap_.max_keycode() && kc < 256; ++kc) {
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      VirtualKey k = keymap_.key_of(static_cast<unsigned>(kc));
      if (is_modifier_key(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void key_press(const XKeyEvent& ev) {
    std::vector<std::shared_ptr<GrabHandler>> handlers;
    for (const auto& e : entries_) {
      if (std::find(e.keycodes.begin(), e.keycodes.end(), ev.keycode) == e.keycodes.end()) continue;
      if (e.combo.modifiers && (ev.state & relevant()) != x_mask(*e.combo.modifiers)) continue;
      handlers.push_back(e.handler);
    }
    bool swallow = false;
    if (!handlers.empty()) {
      GrabbedKey g;
      g.key = keymap_.key_of(ev.keycode);
      g.native_code = ev.keycode;
      g.modifiers = from_x(ev.state);
      g.held = held_modifiers();
      g.time_ms = static_cast<std::uint32_t>(ev.time);
      for (const auto& h : handlers) {
        try {
          if ((*h)(g) == GrabVerdict::Swallow) swallow = true;
        } catch (...) {
          spdlog::error("[platform] key grab: the handler failed; the key is passed on");
        }
      }
    }
    if (swallow) {
      // Letting go of the grab thaws the keyboard; what was queued behind the press goes where
      // it would have gone (thawing first would hand it to us while the grab lasts).
      XUngrabKeyboard(dpy_, CurrentTime);
    } else {
      XAllowEvents(dpy_, ReplayKeyboard, ev.time);
    }
    XFlush(dpy_);
  }

  void run() {
    jobs.set_owner(std::this_thread::get_id());
    while (!stop_ && !conn_->broken()) {
      while (!stop_ && !conn_->broken() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == KeyPress) {
          key_press(ev.xkey);
        } else if (ev.type == MappingNotify && ev.xmapping.request != MappingPointer) {
          XRefreshKeyboardMapping(&ev.xmapping);
          remap();
        }
      }
      jobs.run_pending();
      if (stop_ || conn_->broken()) break;
      conn_->wait_readable(std::nullopt, jobs.wake_fd());
    }
    if (conn_->broken() && !stop_) spdlog::warn("[platform] key grab: lost the connection to the X server");
    jobs.close();
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  Keymap keymap_;
  unsigned alt_mask_ = 0, super_mask_ = 0, num_mask_ = 0, scroll_mask_ = 0;
  std::vector<Entry> entries_;
  std::map<std::pair<unsigned, unsigned>, int> refs_;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class X11Grab final : public KeyGrab {
 public:
  X11Grab(std::weak_ptr<GrabService> service, std::uint64_t id, KeyCombo combo)
      : service_(std::move(service)), id_(id), combo_(std::move(combo)) {}
  ~X11Grab() override {
    if (auto s = service_.lock())
      (void)s->jobs.call(
          [s = s.get(), id = id_]() -> std::expected<void, std::string> {
            s->remove(id);
            return {};
          },
          kClosed);
  }
  const KeyCombo& combo() const override { return combo_; }

 private:
  std::weak_ptr<GrabService> service_;
  std::uint64_t id_;
  KeyCombo combo_;
};

class X11KeyGrabber final : public KeyGrabber {
 public:
  explicit X11KeyGrabber(std::string display) : display_(std::move(display)) {}
  ~X11KeyGrabber() override {
    std::lock_guard l(mu_);
    if (service_) service_->stop();
  }

  std::expected<std::unique_ptr<KeyGrab>, std::string> grab(const KeyCombo& combo, GrabHandler handler) override {
    if (!combo.every_unnamed_key && combo.key == 0) return std::unexpected(std::string("no key to grab"));
    std::shared_ptr<GrabService> service;
    {
      std::lock_guard l(mu_);
      if (!service_) {
        auto conn = Connection::open(display_);
        if (!conn) return std::unexpected(conn.error());
        service_ = std::make_shared<GrabService>(std::move(*conn));
      }
      service = service_;
    }
    auto id = service->jobs.call([s = service.get(), combo, handler = std::move(handler)]() mutable {
      return s->add(combo, std::move(handler));
    }, kClosed);
    if (!id) return std::unexpected(id.error());
    return std::make_unique<X11Grab>(service, *id, combo);
  }

 private:
  std::string display_;
  std::mutex mu_;
  std::shared_ptr<GrabService> service_;
};

}  // namespace

std::unique_ptr<KeyGrabber> make_key_grabber(const std::string& display) {
  return std::make_unique<X11KeyGrabber>(display);
}

}  // namespace pelzan::platform::x11
