// Simulated input through XTest, one connection per synthesizer.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "text.hpp"
#include "x11/keymap.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform::x11 {
namespace {

class X11Synthesizer final : public InputSynthesizer {
 public:
  explicit X11Synthesizer(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), dpy_(conn_->dpy()) {
    map_.load(dpy_);
  }

  ~X11Synthesizer() override {
    if (conn_->broken()) return;
    while (!chars_.empty()) (void)release_char(chars_.back().c);
    while (!keys_.empty()) {
      unsigned kc = keys_.back();
      if (!fake_key(kc, false)) keys_.pop_back();
    }
    while (!buttons_.empty()) (void)release_button(buttons_.back());
    if (!remapped_.empty()) {
      // Give the receivers a moment to read their key events with the borrowed map in place.
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (unsigned kc : remapped_) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy_, static_cast<int>(kc), 1, &none, 1);
      }
      XSync(dpy_, False);
    }
  }

  std::expected<void, std::string> press(VirtualKey key) override {
    auto kc = keycode_for(key);
    if (!kc) return std::unexpected(kc.error());
    if (auto r = fake_key(*kc, true); !r) return r;
    return {};
  }

  std::expected<void, std::string> release(VirtualKey key) override {
    auto kc = keycode_for(key);
    if (!kc) return std::unexpected(kc.error());
    return fake_key(*kc, false);
  }

  std::expected<void, std::string> press_char(char32_t c) override {
    KeySym ks = keysym_for_char(c);
    auto place = place_for(ks);
    if (!place) return std::unexpected(place.error());
    CharPress p{c, place->keycode, false};
    if (place->level == 1 && !shift_down()) {
      auto shift = keycode_for(vk::LeftShift);
      if (!shift) return std::unexpected(shift.error());
      if (auto r = fake_key(*shift, true); !r) return r;
      p.added_shift = true;
    }
    if (auto r = fake_key(p.keycode, true); !r) {
      if (p.added_shift) (void)release(vk::LeftShift);
      return r;
    }
    chars_.push_back(p);
    return {};
  }

  std::expected<void, std::string> release_char(char32_t c) override {
    auto it = std::find_if(chars_.rbegin(), chars_.rend(), [&](const CharPress& p) { return p.c == c; });
    if (it == chars_.rend()) {
      // Not pressed through us: release the key that types it.
      auto place = place_for(keysym_for_char(c));
      if (!place) return std::unexpected(place.error());
      return fake_key(place->keycode, false);
    }
    CharPress p = *it;
    chars_.erase(std::next(it).base());
    auto r = fake_key(p.keycode, false);
    if (p.added_shift) {
      if (auto s = release(vk::LeftShift); !s && r) r = s;
    }
    return r;
  }

  std::expected<void, std::string> type_text(std::string_view text) override {
    for (char32_t c : detail::decode_utf8(text))
      if (auto r = click_char(c); !r) return r;
    return {};
  }

  std::expected<void, std::string> move_pointer(int x, int y) override {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    return settle("move the pointer");
  }

  std::expected<void, std::string> press_button(MouseButton button) override {
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), True, CurrentTime);
    if (auto r = settle("press a mouse button"); !r) return r;
    buttons_.push_back(button);
    return {};
  }

  std::expected<void, std::string> release_button(MouseButton button) override {
    if (auto it = std::find(buttons_.begin(), buttons_.end(), button); it != buttons_.end()) buttons_.erase(it);
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), False, CurrentTime);
    return settle("release a mouse button");
  }

 private:
  struct CharPress {
    char32_t c;
    unsigned keycode;
    bool added_shift;
  };

  std::expected<void, std::string> settle(const char* what) {
    XSync(dpy_, False);
    if (conn_->broken()) return std::unexpected(fmt::format("could not {}: the X server connection is lost", what));
    return {};
  }

  bool shift_down() const {
    for (unsigned kc : keys_) {
      VirtualKey k = map_.key_of(kc);
      if (k == vk::LeftShift || k == vk::RightShift) return true;
    }
    return false;
  }

  std::expected<unsigned, std::string> keycode_for(VirtualKey key) {
    auto ks = keysym_for_key(key);
    if (!ks) return std::unexpected(fmt::format("no key for {}", describe_key(key)));
    auto place = map_.find(*ks);
    if (!place) return std::unexpected(fmt::format("no key for {} on this keyboard", describe_key(key)));
    return place->keycode;
  }

  // Where the keysym is, borrowing a spare keycode when the layout lacks it.
  std::expected<Keymap::Place, std::string> place_for(KeySym ks) {
    if (auto p = map_.find(ks)) return *p;
    auto spare = map_.spare();
    if (!spare) {
      if (remapped_.empty()) return std::unexpected(fmt::format("no free key to type the keysym 0x{:x}", ks));
      // Reuse the key borrowed first, after its last use has been read.
      spare = remapped_.front();
      remapped_.erase(remapped_.begin());
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XChangeKeyboardMapping(dpy_, static_cast<int>(*spare), 1, &ks, 1);
    XSync(dpy_, False);
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    remapped_.push_back(*spare);
    map_.load(dpy_);
    return Keymap::Place{*spare, 0};
  }

  std::expected<void, std::string> fake_key(unsigned keycode, bool down) {
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    auto err = conn_->trap([&] { XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime); });
    if (err) return std::unexpected(fmt::format("XTest refused the key event: {}", *err));
    if (down) {
      keys_.push_back(keycode);
    } else if (auto it = std::find(keys_.rbegin(), keys_.rend(), keycode); it != keys_.rend()) {
      keys_.erase(std::next(it).base());
    }
    return {};
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  Keymap map_;
  std::vector<unsigned> keys_;  // keycodes we pressed and did not release
  std::vector<CharPress> chars_;
  std::vector<MouseButton> buttons_;
  std::vector<unsigned> remapped_;
};

class X11Synthesizers final : public SynthesizerFactory {
 public:
  explicit X11Synthesizers(std::string display) : display_(std::move(display)) {}
  std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() override {
    auto conn = Connection::open(display_);
    if (!conn) return std::unexpected(conn.error());
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension((*conn)->dpy(), &event_base, &error_base, &major, &minor))
      return std::unexpected(std::string("the X server lacks the XTest extension"));
    return std::make_unique<X11Synthesizer>(std::move(*conn));
  }

 private:
  std::string display_;
};

}  // namespace

std::unique_ptr<SynthesizerFactory> make_synthesizers(const std::string& display) {
  return std::make_unique<X11Synthesizers>(display);
}

}  // namespace pelzan::platform::x11
