// Simulated input through XTest, one connection per synthesizer.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "keycode_synthesizer.hpp"
#include "x11/keymap.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform::x11 {
namespace {

class X11Synthesizer final : public detail::KeycodeSynthesizer {
 public:
  explicit X11Synthesizer(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), dpy_(conn_->dpy()) {
    map_.load(dpy_);
  }

  ~X11Synthesizer() override {
    if (conn_->broken()) return;
    release_all();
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
  std::expected<void, std::string> settle(const char* what) {
    XSync(dpy_, False);
    if (conn_->broken()) return std::unexpected(fmt::format("could not {}: the X server connection is lost", what));
    return {};
  }

  std::expected<unsigned, std::string> keycode_for(VirtualKey key) override {
    auto ks = keysym_for_key(key);
    if (!ks) return std::unexpected(fmt::format("no key for {}", describe_key(key)));
    auto place = map_.find(*ks);
    if (!place) return std::unexpected(fmt::format("no key for {} on this keyboard", describe_key(key)));
    return place->keycode;
  }

  // Where the keysym is, borrowing a spare keycode when the layout lacks it.
  std::expected<Place, std::string> place_for(std::uint32_t keysym) override {
    KeySym ks = keysym;
    if (auto p = map_.find(ks)) return Place{p->keycode, static_cast<unsigned>(p->level)};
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
    return Place{*spare, 0};
  }

  std::expected<void, std::string> send_key(unsigned keycode, bool down) override {
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    auto err = conn_->trap([&] { XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime); });
    if (err) return std::unexpected(fmt::format("XTest refused the key event: {}", *err));
    return {};
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  Keymap map_;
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
