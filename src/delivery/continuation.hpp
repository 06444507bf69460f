// Dictations that continue one another. Dictating sentence by sentence into one field, each
// dictation is pasted where the last one ended; so that the two do not run together
// ("…againthe dog …"), a dictation that lands in the same window as the one before it, with
// no key or click of the user's in between, is joined to it by one space where its script
// writes words apart.
//
// What the program can see of "in between" depends on the desktop:
//   X11 desktop   the input watch sees every key and button press of the desktop (the trigger
//                 key, lone modifiers and the program's own paste keys aside): the dictation
//                 continues the last one for as long as the user pressed nothing;
//   sway, and the other Wayland sessions (the desktop portal's)
//                 the watch sees keys and buttons only while an X11 window (Xwayland) has the
//                 focus, and nothing of a Wayland window: there the dictation continues the
//                 last one only within kUnseenInputContinues of its paste, and, in an X11
//                 window, when the watch saw nothing meanwhile.
// The window is the foreground's: an X11 window's id; on sway and the other wlroots desktops a
// Wayland window's foreign-toplevel id; where the session names no Wayland window (KDE Plasma,
// GNOME: only X11 windows are named) a Wayland window is no window, and is never continued.
//
// The history keeps each dictation as it was recognised: the joining space goes only to the
// window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "platform/platform.hpp"

namespace pelzan::delivery {

inline constexpr core::Millis kUnseenInputContinues{20'000};

// The last dictation that landed.
struct LandedDictation {
  platform::WindowId window = 0;
  char32_t last_char = 0;       // the last character of its text (0: it was empty)
  core::SteadyTime at{};        // when it was pasted
  std::uint64_t user_input = 0; // the user's presses counted by then
  std::uint64_t pastes = 0;     // the program's pastes counted by then (its own included)
};

// The moment the next dictation is about to land.
struct DeliveryMoment {
  platform::WindowId window = 0;  // 0: no window is known
  core::SteadyTime now{};
  std::uint64_t user_input = 0;
  std::uint64_t pastes = 0;      // the program's pastes so far (this one not yet)
  bool sees_all_input = true;    // the desktop shows the program every key and click
};

// The joining rule: " " when `text` continues `last` and the two join with a space, else "".
// It continues it in the same (known) window, after no other paste of the program's, with no
// press of the user's seen in between, and, where the desktop does not show every press, within
// kUnseenInputContinues. A space joins them when the last one ended in a letter, digit,
// punctuation or symbol (not an opening bracket or quotation mark) and the new one begins with a
// letter or digit, neither of a script written without spaces (Chinese, Japanese, Thai …);
// nothing after white space (a line break, a space) or before it.
std::string_view joining_space(const std::optional<LandedDictation>& last, const DeliveryMoment& now,
                               std::string_view text);

// Keeps the last dictation that landed and counts the user's presses through the desktop's input
// watch (started at the first question, so from the first dictation on).
class Continuation {
 public:
  Continuation(std::shared_ptr<platform::Platform> platform, std::shared_ptr<const core::Clock> clock);
  ~Continuation();
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;

  // The space to put before `text` as it goes into `window`; `pastes` as DeliveryMoment's.
  std::string_view before(platform::WindowId window, std::string_view text, std::uint64_t pastes);
  // `text` landed in `window`; `pastes` counts its own paste.
  void landed(platform::WindowId window, std::string_view text, std::uint64_t pastes);

  // The presses counted so far (for tests).
  std::uint64_t user_input() const { return counter_->load(); }

 private:
  void ensure_watch();
  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex_;
  std::unique_ptr<platform::InputWatch> watch_;
  bool watch_tried_ = false;
  std::optional<LandedDictation> last_;
};

}  // namespace pelzan::delivery
