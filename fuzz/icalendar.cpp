// The iCalendar event reader of the CalDAV reader: every event it gives has a summary of at
// most 160 characters, a start, and a location of at most 80 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/caldav_text.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  const std::string_view ics(reinterpret_cast<const char*>(data), size);
  for (const auto& event : parse_ics_events(ics)) {
    if (event.summary.empty() || pelzan::text::count_chars(event.summary) > 160) std::abort();
    if (event.start.empty()) std::abort();
    if (event.location && (event.location->empty() || pelzan::text::count_chars(*event.location) > 80)) std::abort();
  }
  (void)unescape_ics_text(ics);
  return 0;
}
