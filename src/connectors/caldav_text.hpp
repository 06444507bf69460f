// The readers of a CalDAV server's answers: a tolerant XML scanner that finds elements by
// local name whatever their namespace prefix (not a validating parser), the calendar list of
// a WebDAV multistatus, and the iCalendar (RFC 5545) event reader. Pure functions; the local
// time zone is the computer's at the moment of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::connectors {

struct CalendarRef {
  std::string href;  // entity-decoded, may be relative
  std::optional<std::string> display_name;
  bool operator==(const CalendarRef&) const = default;
};

struct IcsEvent {
  std::string summary;  // never empty, at most 160 characters
  std::string start;    // "%Y-%m-%d", or RFC 3339 in local time with its offset
  std::optional<std::string> location;  // at most 80 characters
  bool operator==(const IcsEvent&) const = default;
};

// The calendar-query REPORT body for the window [start, end] ("%Y%m%dT%H%M%SZ" stamps).
std::string calendar_query_body(std::string_view start, std::string_view end);

// The raw contents of the elements with this local name, in document order.
std::vector<std::string_view> find_xml_elements(std::string_view xml, std::string_view local_name);
// Trimmed character data: a CDATA section as it stands, else with entity references decoded.
std::string xml_text(std::string_view raw);
// The text of the first "href" inside the first element with this local name.
std::optional<std::string> find_nested_href(std::string_view xml, std::string_view local_name);
// The calendar collections (that may hold events) of a multistatus answer, in order.
std::vector<CalendarRef> parse_calendar_collections(std::string_view xml);

// One left-to-right pass: "\n" and "\N" → space, "\," → ",", "\;" → ";", "\\" → "\".
std::string unescape_ics_text(std::string_view text);
std::vector<IcsEvent> parse_ics_events(std::string_view text);

// "%Y%m%dT%H%M%SZ" of a UTC instant (whole seconds).
std::string caldav_utc_stamp(std::int64_t unix_seconds);

}  // namespace pelzan::connectors
