// The readers of a CalDAV server's answers: a tolerant XML scanner that finds elements by
// local name whatever their namespace prefix (not a validating parser), the calendar list of
// a WebDAV multistatus, and the iCalendar (RFC 5545) event reader (libical underneath). Pure
// functions; the local time zone is the computer's (TZ) at the moment of the call.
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

// The span of time whose events a calendar fetch wants: [start, end), in Unix seconds.
struct IcsWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The events of an iCalendar text (one VCALENDAR, several, or a bare VEVENT), in document order.
// A start with a TZID is converted through the calendar's own VTIMEZONE of that name, else
// through the zone database's zone of that name, to local time; an unknown TZID and a value
// without one are local (floating) times; "Z" is UTC. VALUE=DATE values are all-day dates.
//
// Without a window every VEVENT gives one event at its own DTSTART. With a window, only the
// occurrences overlapping it (RFC 4791's time-range rule) are given, and a series (RRULE,
// RDATE) is expanded inside it: EXDATE values and the instances that another VEVENT of the same
// UID replaces by its RECURRENCE-ID are left out, a series' occurrences come in time order, at
// most kIcsOccurrenceLimit of them.
//
// The cost of a series is bounded whatever its rule, in every time zone. A rule without BY
// parts is computed, not stepped: its occurrences near the window come straight from DTSTART,
// the interval and the period, with COUNT and UNTIL kept exactly, so a FREQ=SECONDLY rule from
// 1970 costs what its occurrences in the window cost (for a floating start, where the window
// begins on the local clock and where a stretch the clocks skip ends are searched for by
// halves). A rule with BY parts is stepped by libical, whose search for the next match has no
// bound of its own: a daily or weekly rule by times of the day and weekdays only starts near
// the window, the occurrences of its whole days and weeks before it counted by arithmetic
// against COUNT; a rule of BY parts whose period is shorter than a day is not expanded (only
// its DTSTART and RDATEs can show), nor is one whose BY parts let no day near the window match,
// or another that would need more than kIcsRuleStepLimit steps to reach the window.
struct IcsCost {
  std::size_t rule_steps = 0;  // occurrences computed or stepped through, and search probes, over every rule
};
std::vector<IcsEvent> parse_ics_events(std::string_view text, const std::optional<IcsWindow>& window = std::nullopt,
                                       IcsCost* cost = nullptr);

inline constexpr std::size_t kIcsOccurrenceLimit = 300;
// The most steps a rule with BY parts takes (from its DTSTART, or from just before the window
// where libical can start there).
inline constexpr std::size_t kIcsRuleStepLimit = 2'000;

// "%Y%m%dT%H%M%SZ" of a UTC instant (whole seconds).
std::string caldav_utc_stamp(std::int64_t unix_seconds);

}  // namespace pelzan::connectors
