// The iCalendar event reader of the CalDAV reader (libical underneath), with and without a
// window: every event it gives has a summary of at most 160 characters, a start, and a
// location of at most 80 characters; a window gives at most the occurrence limit per VEVENT
// that has a summary and a readable start (the replay runs in UTC, where every start is).
#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/caldav_text.hpp"
#include "text/text.hpp"

namespace {

void check(const std::vector<pelzan::connectors::IcsEvent>& events) {
  for (const auto& event : events) {
    if (event.summary.empty() || pelzan::text::count_chars(event.summary) > 160) std::abort();
    if (event.start.empty()) std::abort();
    if (event.location && (event.location->empty() || pelzan::text::count_chars(*event.location) > 80)) std::abort();
  }
}

}  // namespace

// The zone named outright: with TZ unset every mktime of the reader looks at /etc/localtime
// again (a stat per call, a large part of each input's time). UTC is what the checks assume.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  const std::string_view ics(reinterpret_cast<const char*>(data), size);
  const auto plain = parse_ics_events(ics);
  check(plain);
  // 2025-03-09T00:00:00Z to 2025-03-24T00:00:00Z
  const auto windowed = parse_ics_events(ics, IcsWindow{1741478400, 1742774400});
  check(windowed);
  if (windowed.size() > plain.size() * kIcsOccurrenceLimit) std::abort();
  // libical keeps the texts it hands out in a ring of temporary buffers, freed only as the ring
  // turns: an input would end with more allocations than frees, and the fuzzer would scan the
  // whole heap for leaks after it.
  icalmemory_free_ring();
  return 0;
}
