// When an input event happened, from the stamp the X server or the desktop portal gave it.
#include <gtest/gtest.h>

#include "event_time.hpp"

namespace pelzan::platform::detail {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

std::uint64_t ms_of(Time t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

TEST(EventTime, AStampOnTheMonotonicClockGivesWhenTheEventHappened) {
  const Time received = Time{} + 50'000h + 123ms;
  struct Row {
    std::int64_t age_ms;  // how long before its receipt the stamp says the event happened
    unsigned bits;
    bool taken;           // the stamp is used (else: the receipt's time)
  };
  const Row rows[] = {
      {0, 32, true},      {35, 32, true},      {2'000, 32, true},  // a late watch thread
      {2'001, 32, false},                                          // too old to be this clock's
      {-20, 32, false},   {-3'600'000, 32, false},                 // from the future: now
      {400, 64, true},    {86'400'000, 64, false},                 // the portal's 64 bits
  };
  for (const Row& r : rows) {
    std::uint64_t stamp = ms_of(received) - static_cast<std::uint64_t>(r.age_ms);
    if (r.bits == 32) stamp &= 0xFFFF'FFFFu;  // the X server's time wraps every 49.7 days
    const Time at = event_time(stamp, r.bits, received);
    const Time want = r.taken ? received - std::chrono::milliseconds(r.age_ms) : received;
    EXPECT_EQ(ms_of(at), ms_of(want)) << r.age_ms << " ms, " << r.bits << " bits";
  }
  // Another machine's server (a stamp of its own clock): the receipt's time.
  EXPECT_EQ(event_time(12'345, 32, received), received);
}

}  // namespace
}  // namespace pelzan::platform::detail
