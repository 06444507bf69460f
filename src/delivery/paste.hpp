// Clipboard paste with restore: puts a text on the clipboard, sends the paste chord to the
// foreground window and, 750 ms later, puts back what the clipboard offered before (every
// format it offered, not only its text) unless something else has written the clipboard
// meanwhile. A burst of pastes restores the clipboard from before the first one, once.
// Terminals paste with Shift+Insert from the primary selection: for them the text is offered
// there too, and what PRIMARY held comes back by the same rule.
//
// A paste succeeds once an application asked for the text (the owner of the selection sees the
// request; clipboard managers and monitors do not count). When none asked within the restore's
// 750 ms, the paste fails as a failed key does: the restore is cancelled and the text stays on
// the clipboard for the user to paste by hand. Back ends that cannot see requests succeed once
// the chord was sent.
//
// Other modules reach it through the application handle: the shell manages one
// `ClipboardDelivery` as a state of the application (see `manage_clipboard_delivery`), and
// the free functions below look it up. Without it they answer "Clipboard unavailable".
//
// Lock order: the clipboard lock of AppState, then the pending-restore lock (never the
// reverse). The restorer threads take only the pending-restore lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/lock.hpp"
#include "delivery/continuation.hpp"
#include "platform/clipboard.hpp"
#include "platform/platform.hpp"

namespace pelzan::framework {
class App;
class Builder;
}

namespace pelzan::delivery {

// The restore awaiting its turn (one per process).
struct PendingRestore {
  // What the clipboard offered before the first paste of a burst; nothing when it could not
  // be read (the restore then empties the clipboard). An empty snapshot: it held nothing.
  std::optional<platform::ClipboardSnapshot> previous;
  std::uint64_t generation = 0;  // the paste that filled the slot
  std::uint32_t sequence = 0;    // the change counter right after that paste wrote its text
  // Set once a paste of the burst offered its text on PRIMARY (a terminal's paste).
  struct Primary {
    std::optional<std::string> previous;  // its owner's text before; nothing: no owner (or unreadable)
    std::uint32_t sequence = 0;           // PRIMARY's change counter right after our write
  };
  std::optional<Primary> primary;
};

inline constexpr core::Millis kRestoreDelay{750};
inline constexpr core::Millis kChordStepDelay{30};
inline constexpr std::uint64_t kFallbackWatchMs = 1500;
// The answer of a paste no application asked for.
inline constexpr std::string_view kPasteNotTaken = "No application took the paste (nothing asked for the text within 750 ms)";
// The answer of a paste on a desktop that lets the program send keys to X11 windows only (a
// Wayland session without a keyboard of the desktop's), while another window has the focus: the
// text is left on the clipboard and no key is sent. It begins as kPasteNotTaken's does, so that
// every caller tells the user the same: the text is on the clipboard.
inline constexpr std::string_view kPasteClipboardOnly =
    "No application took the paste (this desktop takes keys from the program for X11 windows only; the text is on the clipboard)";
// Whether a paste's error left the text on the clipboard for the user to paste by hand.
bool paste_left_on_clipboard(std::string_view error);

class ClipboardDelivery {
 public:
  struct Options {
    std::shared_ptr<platform::Platform> platform;            // clipboard, synthesizers, foreground
    std::shared_ptr<core::Poisonable<bool>> clipboard_lock;  // AppState's; a private one when empty
    std::shared_ptr<const core::Clock> clock;                // the restore delay; system clock when empty
    // The pauses inside the key chord; the clock's sleep when empty.
    std::function<void(core::Millis)> chord_sleep;
  };
  explicit ClipboardDelivery(Options options);
  // Wakes restorers that still wait and waits for them to end (they restore nothing then).
  ~ClipboardDelivery();
  ClipboardDelivery(const ClipboardDelivery&) = delete;
  ClipboardDelivery& operator=(const ClipboardDelivery&) = delete;

  // The paste. Blocking (two 30 ms pauses plus lock waits); answers once the chord was sent.
  // Errors: "Failed to acquire clipboard lock: {}", "Failed to set clipboard text: {}",
  // "Failed to create the keyboard-input synthesizer: {}", "Failed to press modifier: {}",
  // "Failed to click paste key: {}", "Failed to release modifier: {}", kPasteNotTaken,
  // kPasteClipboardOnly (the text written, no keys sent, no restore: see keys_reach_focus).
  std::expected<void, std::string> paste_text(std::string_view text);

  // Whether the paste chord reaches the window that has the focus: everywhere the session has
  // a way to send keys (XTest on an X11 desktop, the compositor's virtual keyboard, the desktop
  // portal's keyboard); where it has none, only while an X11 window has the focus (the keys go
  // through Xwayland, whose active window the foreground names; none while a Wayland window has it).
  bool keys_reach_focus();

  // Writes the text as ordinary text; answers the change counter after the write.
  // Error: "Failed to set clipboard text: {}".
  std::expected<std::uint32_t, std::string> set_clipboard_text(std::string_view text);

  // Puts a saved clipboard back; nothing (or an empty snapshot) empties the clipboard.
  std::expected<void, std::string> restore_clipboard_contents(const std::optional<platform::ClipboardSnapshot>& previous);

  // For a text the user is to paste by hand (a draft copy): under the pending-restore lock,
  // cancels any restore still pending and writes the text, so no restore overwrites it.
  // Errors: "Clipboard unavailable" (pending-restore lock unusable), or the write's error.
  // The caller holds the clipboard lock of AppState.
  std::expected<void, std::string> write_cancelling_restore(std::string_view text);

  // Drops the pending restore (if any); false when the pending-restore lock is unusable.
  bool cancel_pending_restore();

  // The pending restore, done now instead of after its delay (the program is ending), with
  // the same rule: only when nothing else has written the clipboard since our paste.
  void restore_pending_now();

  // Whether the foreground window is a terminal (the paste chord is then Shift+Insert).
  // `active` (when given) receives the window that was asked about.
  bool is_terminal_window(std::optional<platform::WindowInfo>* active = nullptr);

  // Takes a saved copy of every format the clipboard offers now (nothing when unreadable).
  std::optional<platform::ClipboardSnapshot> save_clipboard();

  // How many pastes were begun (each call of paste_text counts).
  std::uint64_t pastes() const { return pastes_.load(); }
  // The last dictation that landed, for the next one that may continue it.
  Continuation& continuation() { return *continuation_; }

  platform::Platform& platform() { return *options_.platform; }
  const std::shared_ptr<platform::Platform>& platform_ptr() const { return options_.platform; }
  const std::shared_ptr<core::Poisonable<bool>>& clipboard_lock() const { return options_.clipboard_lock; }
  const core::Clock& clock() const { return *options_.clock; }
  std::shared_ptr<const core::Clock> clock_ptr() const { return options_.clock; }

  // For tests: the slot as it stands, the restorers still running, the pending-restore lock.
  std::optional<PendingRestore> pending() const;
  int restorers_running() const;
  void poison_pending_lock(bool poisoned);

  struct Shared;

 private:
  static void restore_later(const std::shared_ptr<Shared>& shared, platform::Platform& platform, const core::Clock& clock,
                            std::uint64_t generation, core::SteadyTime deadline);
  // Takes the pending restore (of `generation`, or any when none is named) and restores it
  // unless the clipboard changed since our paste.
  static void restore_pending(Shared& shared, platform::Platform& platform, std::optional<std::uint64_t> generation);
  Options options_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> pastes_{0};
  std::unique_ptr<Continuation> continuation_;
};

// Registers `delivery` as a managed state of the application.
void manage_clipboard_delivery(const framework::App& app, std::shared_ptr<ClipboardDelivery> delivery);
void manage_clipboard_delivery(framework::Builder& builder, std::shared_ptr<ClipboardDelivery> delivery);
// The managed ClipboardDelivery; nothing when the shell did not register one.
std::shared_ptr<ClipboardDelivery> clipboard_delivery(const framework::App& app);

// `paste_text_via_clipboard`, found through the application handle.
std::expected<void, std::string> paste_text_via_clipboard(const framework::App& app, std::string_view text);
std::expected<std::uint32_t, std::string> set_clipboard_text(const framework::App& app, std::string_view text);
bool is_terminal_window(const framework::App& app);

// At the program's end (after ClipboardDelivery::restore_pending_now): the clipboard content
// this program owns (after a paste and its restore, what the user had copied) goes to a running clipboard manager, waiting at most
// `limit` for it; otherwise it would go with the program. One line logs what became of it: the
// manager confirmed, refused or did not answer, and then who owned the clipboard and whether
// the manager had read the content before. Nothing happens when another program owns the clipboard.
inline constexpr core::Millis kClipboardHandOverLimit{2000};
platform::ClipboardHandOverReport keep_clipboard_at_exit(platform::Clipboard& clipboard,
                                                         core::Millis limit = kClipboardHandOverLimit);

}  // namespace pelzan::delivery
