// The audio of a Right Ctrl press, kept from the press until what the press was is known.
//
// The key watch tells of the press at once (the hold listener, 180 ms before its hold is
// confirmed and long before the page asks for a recording): from then on the capture loop keeps
// what the microphone hears from 20 ms before the press (400 ms before it with the low-latency
// pre-roll), the microphone is opened if it was closed, and a stop that runs meanwhile leaves it
// open. What then becomes of the press decides what becomes of its audio:
//
//   held      the hold was confirmed: the audio waits for the dictation start the page sends,
//             at most kPressStartBound; that start claims the press and begins with it
//   nothing   a chord, a press the desktop could not tell from one, a press let go before its
//             hold, a hold while the triggers are paused: its audio is given back at once
//   expired   held (or never told) and no start claimed it in time: given back as well
//
// Given back means dropped from memory: it never reaches a recording, the history, a file or a
// log. While a recording runs, audio heard after a newer press belongs to that press (the user
// pressed again for the next dictation) and the loop keeps it aside; a press that comes to
// nothing hands it back to the recording it came from.
//
// A possible press (one the key watch can tell only later: sway, within its repeat's delay) is
// kept as a press is, from its time, until the watch tells what it was: a newer press (from its
// own time) or nothing. A recording still running when it is told keeps its audio up to that
// moment (the possible press may be no press: what came before it was the recording's own, up to
// its release), and the possible press gets a copy of what was heard from its time on.
//
// The keeper holds no clock of its own: every caller hands it the steady time it goes by, so
// that tests drive it on a fake clock. Every member is safe to call from any thread and returns
// at once (one short lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace pelzan::audio {

// How long a held press waits for the page's start before its audio is given back.
inline constexpr core::Millis kPressStartBound{5'000};
// How long the outcome of a press may stay untold (the hold's 180 ms, with room for a key watch
// that tells late) before its audio is given back.
inline constexpr core::Millis kPressOutcomeBound{5'000};
// How far before the press the kept audio begins: room for the stamps' jitter.
inline constexpr core::Millis kPressLead{20};

class PressKeeper {
 public:
  enum class Phase : std::uint8_t { None, Pending, Held };

  // The key watch. `press` is the listener's number for the press; news of a press other than
  // the latest one is ignored.
  void pressed(std::uint64_t press, core::SteadyTime at, core::SteadyTime now, bool possible = false);
  void held(std::uint64_t press, core::SteadyTime now);
  // True when `press` was kept (its audio is given back now).
  bool came_to_nothing(std::uint64_t press);

  // A dictation start: takes the held press (once) and answers when it happened. A taken press
  // is still told by claimed_at() until release_claim (the start has reached the capture loop,
  // or failed), so that a recording still running meanwhile does not take its audio.
  struct Claim {
    std::uint64_t press = 0;
    core::SteadyTime at{};
  };
  std::optional<Claim> claim(core::SteadyTime now);
  void release_claim(std::uint64_t press);
  // A start that claimed `press` and then did not start (refused while the last recording still
  // ran, or failed): the press is held again, for the page's next start, for another bound.
  void return_claim(std::uint64_t press, core::SteadyTime now);

  // When the press still kept began (pending or held, not expired), or nothing.
  std::optional<core::SteadyTime> kept_press(core::SteadyTime now) const;
  // The press a start has claimed and the capture loop has not yet begun with, if any.
  std::optional<core::SteadyTime> claimed_at() const;
  // The latest press that a start or a recording may still need: kept_press, else claimed_at.
  std::optional<core::SteadyTime> newest(core::SteadyTime now) const;
  // The earliest press after `after` that is kept or claimed (a recording begun at `after` keeps
  // what is heard from it on aside), or nothing.
  std::optional<core::SteadyTime> first_after(core::SteadyTime after, core::SteadyTime now) const;
  // The same press for a recording begun at `after`: what the press keeps from (`from`: its time
  // less kPressLead) and where the recording's own audio ends (`ends`: there too, or for a
  // possible press the moment it was told).
  struct Newer {
    core::SteadyTime from{}, ends{};
  };
  std::optional<Newer> newer_than(core::SteadyTime after, core::SteadyTime now) const;
  // Whether the microphone is still needed for a press (kept or claimed).
  bool needs_microphone(core::SteadyTime now) const { return newest(now).has_value(); }
  // Gives back a kept press whose time ran out; true once for it (the caller lets its audio go
  // and perhaps the microphone).
  bool expire(core::SteadyTime now);

  Phase phase() const;

 private:
  bool live(core::SteadyTime now) const { return phase_ != Phase::None && now < deadline_; }

  mutable std::mutex mutex_;
  Phase phase_ = Phase::None;
  std::uint64_t press_ = 0;
  core::SteadyTime at_{};
  core::SteadyTime deadline_{};
  bool possible_ = false;     // the kept press is only possible
  core::SteadyTime told_{};   // when it was told
  std::optional<Claim> claimed_;
};

}  // namespace pelzan::audio
