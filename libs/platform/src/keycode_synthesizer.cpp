#include "keycode_synthesizer.hpp"

#include <algorithm>

#include "own_keys.hpp"
#include "text.hpp"

namespace pelzan::platform::detail {

std::expected<void, std::string> KeycodeSynthesizer::press(VirtualKey k) {
  auto kc = keycode_for(k);
  if (!kc) return std::unexpected(kc.error());
  return key(*kc, true);
}

std::expected<void, std::string> KeycodeSynthesizer::release(VirtualKey k) {
  auto kc = keycode_for(k);
  if (!kc) return std::unexpected(kc.error());
  return key(*kc, false);
}

std::expected<void, std::string> KeycodeSynthesizer::press_char(char32_t c) {
  auto place = place_for(keysym_for_char(c));
  if (!place) return std::unexpected(place.error());
  CharPress p{c, place->keycode, false};
  if (place->level == 1 && !shift_down()) {
    if (auto r = press(vk::LeftShift); !r) return r;
    p.added_shift = true;
  }
  if (auto r = key(p.keycode, true); !r) {
    if (p.added_shift) (void)release(vk::LeftShift);
    return r;
  }
  chars_.push_back(p);
  return {};
}

std::expected<void, std::string> KeycodeSynthesizer::release_char(char32_t c) {
  auto it = std::find_if(chars_.rbegin(), chars_.rend(), [&](const CharPress& p) { return p.c == c; });
  if (it == chars_.rend()) {
    // Not pressed through us: release the key that types it.
    auto place = place_for(keysym_for_char(c));
    if (!place) return std::unexpected(place.error());
    return key(place->keycode, false);
  }
  const CharPress p = *it;
  chars_.erase(std::next(it).base());
  auto r = key(p.keycode, false);
  if (p.added_shift) {
    if (auto s = release(vk::LeftShift); !s && r) r = s;
  }
  return r;
}

std::expected<void, std::string> KeycodeSynthesizer::key(unsigned keycode, bool down) {
  note_own_key(keycode, down);
  if (auto r = send_key(keycode, down); !r) return r;
  if (down) {
    keys_.push_back(keycode);
  } else if (auto it = std::find(keys_.rbegin(), keys_.rend(), keycode); it != keys_.rend()) {
    keys_.erase(std::next(it).base());
  }
  return {};
}

void KeycodeSynthesizer::release_all() {
  while (!chars_.empty()) (void)release_char(chars_.back().c);
  while (!keys_.empty()) {
    const unsigned kc = keys_.back();
    keys_.pop_back();
    note_own_key(kc, false);
    (void)send_key(kc, false);
  }
}

bool KeycodeSynthesizer::shift_down() {
  for (VirtualKey side : {vk::LeftShift, vk::RightShift}) {
    auto kc = keycode_for(side);
    if (kc && std::find(keys_.begin(), keys_.end(), *kc) != keys_.end()) return true;
  }
  return false;
}

}  // namespace pelzan::platform::detail
