// The keys this program sends itself (its paste chord, a copy chord, whatever a synthesizer
// types), told apart from the user's when they come back through an input watch. A synthesizer
// notes each key event just before it sends it; a watch that then sees a key event of the same
// key code and direction go by takes the oldest such note it has not taken yet and marks the
// event `own`. Each watch matches on its own (every watch sees every key), and a note is
// forgotten after a second: a key the desktop never showed a watch (a Wayland window had the
// focus) cannot mark a later one. Key codes are the X server's (an xkb key code, the Linux key
// code + 8), which XTest, the virtual keyboard through Xwayland and the raw events all share.
#pragma once

#include <cstdint>

namespace pelzan::platform::detail {

// Notes a key event this process is about to send.
void note_own_key(unsigned keycode, bool down);

// One watch's place in the notes.
class OwnKeyCursor {
 public:
  // True when the key event seen is one this process noted (and takes that note).
  bool take(unsigned keycode, bool down);

 private:
  std::uint64_t taken_ = 0;  // the notes up to this number are behind this watch
};

}  // namespace pelzan::platform::detail
