#include "own_keys.hpp"

#include <chrono>
#include <deque>
#include <mutex>

namespace pelzan::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNoteLife = std::chrono::seconds(1);
constexpr std::size_t kMaxNotes = 512;

struct Note {
  std::uint64_t number = 0;
  unsigned keycode = 0;
  bool down = false;
  Clock::time_point at{};
};

struct Notes {
  std::mutex mutex;
  std::deque<Note> notes;
  std::uint64_t last = 0;

  void forget_old(Clock::time_point now) {
    while (!notes.empty() && (now - notes.front().at > kNoteLife || notes.size() > kMaxNotes)) notes.pop_front();
  }
};

Notes& notes() {
  static Notes n;
  return n;
}

}  // namespace

void note_own_key(unsigned keycode, bool down) {
  Notes& n = notes();
  const auto now = Clock::now();
  std::lock_guard g(n.mutex);
  n.notes.push_back(Note{++n.last, keycode, down, now});
  n.forget_old(now);
}

bool OwnKeyCursor::take(unsigned keycode, bool down) {
  Notes& n = notes();
  const auto now = Clock::now();
  std::lock_guard g(n.mutex);
  n.forget_old(now);
  for (const Note& note : n.notes) {
    if (note.number <= taken_ || note.keycode != keycode || note.down != down) continue;
    taken_ = note.number;
    return true;
  }
  return false;
}

}  // namespace pelzan::platform::detail
