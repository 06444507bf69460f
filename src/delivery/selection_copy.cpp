#include "delivery/selection_copy.hpp"

#include "delivery/paste.hpp"
#include "delivery/text_util.hpp"
#include "framework/app.hpp"
#include "platform/platform.hpp"

namespace pelzan::delivery {

using namespace std::chrono_literals;

std::optional<std::string> copy_selection_locked(ClipboardDelivery& d, const std::function<void(core::Millis)>& sleep) {
  auto& clipboard = d.platform().clipboard();
  // Every format the clipboard offers goes back afterwards, not only its text: an image or a
  // file list the user copied survives the capture.
  const std::optional<platform::ClipboardSnapshot> saved = d.save_clipboard();
  const std::uint32_t before = clipboard.change_count();
  {
    auto synth = d.platform().synthesizers().create();
    if (!synth) return std::nullopt;
    auto& keys = **synth;
    (void)keys.press(platform::vk::Control);
    sleep(20ms);
    (void)keys.click_char(U'c');
    sleep(20ms);
    (void)keys.release(platform::vk::Control);
  }
  bool changed = false;
  for (int i = 0; i < 10 && !changed; ++i) {
    sleep(30ms);
    changed = clipboard.change_count() != before;
  }
  if (!changed) return std::nullopt;
  auto copied = clipboard.read_text();
  if (!copied || !*copied) return std::nullopt;
  (void)d.restore_clipboard_contents(saved);
  if (is_blank(**copied)) return std::nullopt;
  return **copied;
}

std::optional<std::string> capture_selection_by_copy(ClipboardDelivery& d, const std::function<void(core::Millis)>& sleep) {
  if (d.is_terminal_window()) return std::nullopt;
  auto guard = d.clipboard_lock()->lock();
  if (!guard) return std::nullopt;
  if (sleep) return copy_selection_locked(d, sleep);
  const core::Clock& clock = d.clock();
  return copy_selection_locked(d, [&clock](core::Millis ms) { clock.sleep_for(ms); });
}

std::optional<std::string> capture_selection_by_copy(const framework::App& app) {
  auto d = clipboard_delivery(app);
  if (!d) return std::nullopt;
  return capture_selection_by_copy(*d);
}

}  // namespace pelzan::delivery
