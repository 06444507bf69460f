// The selection of the foreground application, obtained through the clipboard: a simulated
// copy (Ctrl+C) and a watch of the clipboard's change counter, after which the clipboard gets
// back every format it offered before. Used by the voice-edit session and by the pick window
// (after its read of the primary selection).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::delivery {

class ClipboardDelivery;

// Blocking (at least 40 ms of key pauses, up to 300 ms more of waiting for the clipboard to
// change): run it on a blocking worker. Answers the copied text, untrimmed, when it is not
// blank; nothing in every other case, never an error:
// - a terminal in front: no key is sent and the clipboard is not touched;
// - the clipboard lock of AppState is unusable, or no keyboard-input synthesiser can be made;
// - the clipboard did not change within 10 polls of 30 ms (untouched then);
// - the copy holds no text, or cannot be read (the clipboard is left as the copy made it).
// The clipboard lock is held throughout, so that a capture and a paste never interleave.
// `sleep` makes the pauses; empty: the delivery's clock.
std::optional<std::string> capture_selection_by_copy(ClipboardDelivery& delivery,
                                                     const std::function<void(core::Millis)>& sleep = {});
// The same through the application's managed ClipboardDelivery (nothing without one).
std::optional<std::string> capture_selection_by_copy(const framework::App& app);

// Steps 3 to 7 of the capture, for a caller that holds the clipboard lock already and has
// checked for a terminal itself.
std::optional<std::string> copy_selection_locked(ClipboardDelivery& delivery,
                                                 const std::function<void(core::Millis)>& sleep);

}  // namespace pelzan::delivery
