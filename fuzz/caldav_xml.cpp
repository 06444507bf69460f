// The tolerant XML scanner of the CalDAV reader over a server's multistatus answer: the
// contents it finds are slices of the input (a self-closing element has empty contents, which
// need not point into it), the calendar list and the hrefs never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/caldav_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"href", "response", "calendar-data", "displayname"}) {
    for (auto element : find_xml_elements(xml, name)) {
      if (!element.empty() &&
          (element.data() < xml.data() || element.data() + element.size() > xml.data() + xml.size())) {
        std::abort();
      }
      (void)xml_text(element);
    }
  }
  (void)find_nested_href(xml, "current-user-principal");
  (void)parse_calendar_collections(xml);
  return 0;
}
