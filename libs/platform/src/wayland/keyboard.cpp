// Simulated keys on a Wayland session through the virtual-keyboard protocol: one virtual
// keyboard on the compositor's seat, made once with the standard keymap (xkbcommon: evdev
// rules, pc105, the user's layout), so that the focused window, Wayland-native or an X11 one of
// Xwayland, gets the keys as from a keyboard. Every synthesizer shares it and lets go, when
// dropped, of what it pressed. The keymap is uploaded once: a keyboard that changes keymaps
// makes Xwayland and the clients reload theirs (and lose their modifiers meanwhile).
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "keycode_synthesizer.hpp"
#include "wayland-protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/parts.hpp"

namespace pelzan::platform::wayland {
namespace {

constexpr std::uint32_t kKeymapFormatXkbV1 = 1;
constexpr std::uint32_t kReleased = 0, kPressed = 1;

struct Place {
  xkb_keycode_t keycode = 0;
  xkb_level_index_t level = 0;
};

// The virtual keyboard and its keymap, shared by the synthesizers.
class VirtualKeyboard {
 public:
  static std::expected<std::shared_ptr<VirtualKeyboard>, std::string> make(std::shared_ptr<Connection> conn,
                                                                           const std::string& layout) {
    std::shared_ptr<VirtualKeyboard> k(new VirtualKeyboard());
    k->conn_ = std::move(conn);
    k->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!k->context_) return std::unexpected(std::string("xkbcommon could not start"));
    const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
    k->keymap_ = xkb_keymap_new_from_names(k->context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!k->keymap_ && layout != "us") {
      const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
      k->keymap_ = xkb_keymap_new_from_names(k->context_, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (!k->keymap_) return std::unexpected(std::string("xkbcommon could not compile the standard keymap"));
    k->state_ = xkb_state_new(k->keymap_);
    k->index_places();
    char* text = xkb_keymap_get_as_string(k->keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return std::unexpected(std::string("xkbcommon could not write the keymap"));
    const std::size_t size = std::strlen(text) + 1;
    const int fd = ::memfd_create("pelzan-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(fmt::format("the keymap could not be written: {}", std::strerror(errno)));
    }
    auto held = k->conn_->lock();
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        k->conn_->bind(k->conn_->virtual_keyboard, &zwp_virtual_keyboard_manager_v1_interface, 1));
    k->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, k->conn_->seat());
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    zwp_virtual_keyboard_v1_keymap(k->keyboard_, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
    const bool answered = k->conn_->roundtrip(held);
    ::close(fd);
    if (!answered) return std::unexpected(std::string("the compositor did not take the virtual keyboard in time"));
    return k;
  }

  ~VirtualKeyboard() {
    if (keyboard_) {
      auto held = conn_->lock();
      zwp_virtual_keyboard_v1_destroy(keyboard_);
      conn_->flush();
    }
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
  }

  std::optional<Place> place_of(std::uint32_t keysym) const {
    auto it = places_.find(keysym);
    if (it == places_.end()) return std::nullopt;
    return it->second;
  }

  // Sends one key (an xkb keycode) with the modifiers it leaves, and waits until the
  // compositor has it.
  std::expected<void, std::string> send(xkb_keycode_t keycode, bool down) {
    std::lock_guard keys(keys_mu_);
    auto held = conn_->lock();
    if (conn_->broken()) return std::unexpected(std::string("the connection to the compositor broke"));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
    zwp_virtual_keyboard_v1_key(keyboard_, static_cast<std::uint32_t>(now), keycode - 8, down ? kPressed : kReleased);
    xkb_state_update_key(state_, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    if (!conn_->roundtrip(held)) return std::unexpected(std::string("the compositor did not take the key in time"));
    return {};
  }

 private:
  VirtualKeyboard() = default;

  // Where each keysym of the first layout's first two levels sits (the lowest keycode wins).
  void index_places() {
    const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap_), hi = xkb_keymap_max_keycode(keymap_);
    for (xkb_level_index_t level = 0; level < 2; ++level)
      for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, level, &syms);
        for (int i = 0; i < n; ++i) places_.try_emplace(syms[i], Place{kc, level});
      }
  }

  std::shared_ptr<Connection> conn_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::map<std::uint32_t, Place> places_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::mutex keys_mu_;
};

class VirtualKeyboardSynthesizer final : public detail::KeycodeSynthesizer {
 public:
  explicit VirtualKeyboardSynthesizer(std::shared_ptr<VirtualKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  ~VirtualKeyboardSynthesizer() override { release_all(); }

  std::expected<void, std::string> move_pointer(int, int) override { return no_pointer(); }
  std::expected<void, std::string> press_button(MouseButton) override { return no_pointer(); }
  std::expected<void, std::string> release_button(MouseButton) override { return no_pointer(); }

 private:
  static std::expected<void, std::string> no_pointer() {
    return std::unexpected(std::string("the pointer cannot be moved on a Wayland session"));
  }

  std::expected<unsigned, std::string> keycode_for(VirtualKey key) override {
    auto ks = keysym_for_key(key);
    auto place = ks ? keyboard_->place_of(*ks) : std::nullopt;
    if (!place) return std::unexpected(fmt::format("no key for {}", key_name(key)));
    return place->keycode;
  }
  std::expected<Place, std::string> place_for(std::uint32_t keysym) override {
    auto place = keyboard_->place_of(keysym);
    if (!place) return std::unexpected(fmt::format("the keyboard layout has no key for the keysym 0x{:x}", keysym));
    return Place{place->keycode, place->level};
  }
  std::expected<void, std::string> send_key(unsigned keycode, bool down) override { return keyboard_->send(keycode, down); }

  std::shared_ptr<VirtualKeyboard> keyboard_;
};

class VirtualKeyboardFactory final : public SynthesizerFactory {
 public:
  explicit VirtualKeyboardFactory(std::shared_ptr<VirtualKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() override {
    return std::make_unique<VirtualKeyboardSynthesizer>(keyboard_);
  }

 private:
  std::shared_ptr<VirtualKeyboard> keyboard_;
};

}  // namespace

std::expected<std::unique_ptr<SynthesizerFactory>, std::string> make_virtual_keyboards(std::shared_ptr<Connection> conn,
                                                                                      std::string layout) {
  if (!conn->virtual_keyboard) return std::unexpected(std::string("the compositor offers no virtual keyboard"));
  if (layout.empty()) layout = "us";
  auto keyboard = VirtualKeyboard::make(std::move(conn), layout);
  if (!keyboard) return std::unexpected(keyboard.error());
  return std::make_unique<VirtualKeyboardFactory>(std::move(*keyboard));
}

}  // namespace pelzan::platform::wayland
