// The CalDAV answer readers: the XML scanner, the calendar list and the iCalendar event
// reader, the latter under time zones set by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <optional>

#include "connectors/caldav_text.hpp"
#include "support/env.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::ElementsAre;

namespace {

// TZ for one test; tzset() is called by the reader.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  testsupport::EnvVar env_;
};

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

std::string vevent(const std::string& lines) { return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n"; }

}  // namespace

TEST(XmlScanner, ElementsByLocalName) {
  EXPECT_THAT(strings(find_xml_elements("<d:href>a</d:href><D:href>b</D:href><href>c</href><d:hrefs>x</d:hrefs>", "href")),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(strings(find_xml_elements("<a><c:calendar/></a><b><calendar /></b>", "calendar")), ElementsAre("", ""));
  EXPECT_THAT(strings(find_xml_elements("<x>1<x>2</x>3</x><x>4</x>", "x")), ElementsAre("1<x>2</x>3", "4"));
  // A comment's tag ends at its first ">", so "<x" inside it is passed over with it.
  EXPECT_THAT(strings(find_xml_elements("<!-- <x>no</x> --><?pi?><x a=\"1\">yes</ x >", "x")), ElementsAre("yes"));
  EXPECT_THAT(strings(find_xml_elements("<d:displayname>open<d:href>h</d:href>", "displayname")), ElementsAre());
  EXPECT_THAT(strings(find_xml_elements("<d:displayname>open<d:href>h</d:href>", "href")), ElementsAre("h"));
  EXPECT_THAT(strings(find_xml_elements("<X>case</X>", "x")), ElementsAre());

  struct Case {
    const char* raw;
    const char* text;
  };
  const Case texts[] = {
      {"  Work &amp; Play ", "Work & Play"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#x41;&#66;&#X43;", "ABC"},
      {"&#1114112;&#xD800;", "&#1114112;&#xD800;"},
      {"a & b; c", "a & b; c"},
      {"&amp", "&amp"},
      {"&unknown;", "&unknown;"},
      {" <![CDATA[/cal/&amp;x/]]> ", "/cal/&amp;x/"},
      {"<![CDATA[open", "open"},
  };
  for (const auto& c : texts) EXPECT_EQ(xml_text(c.raw), c.text) << c.raw;
  EXPECT_EQ(find_nested_href("<d:current-user-principal><d:href>/p/u/</d:href></d:current-user-principal>",
                             "current-user-principal"),
            "/p/u/");
  EXPECT_EQ(find_nested_href("<d:current-user-principal><d:href/></d:current-user-principal>", "current-user-principal"),
            std::nullopt);
  EXPECT_EQ(find_nested_href("<d:other/>", "current-user-principal"), std::nullopt);
}

TEST(XmlScanner, CalendarCollections) {
  const std::string multistatus = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
 <d:response><d:href>/u/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>
 <d:response><d:href>/u/tasks/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><C:calendar/></d:resourcetype>
   <C:supported-calendar-component-set><C:comp name="VTODO"/></C:supported-calendar-component-set></d:prop></d:propstat></d:response>
 <d:response><d:href>/u/work/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><C:calendar/></d:resourcetype>
   <d:displayname>Work &amp; Life</d:displayname></d:prop></d:propstat></d:response>
 <d:response><d:href><![CDATA[/u/x&amp;y/]]></d:href><d:propstat><d:prop><d:resourcetype><C:calendar/></d:resourcetype>
   <C:supported-calendar-component-set><C:comp name="vevent"/></C:supported-calendar-component-set><d:displayname></d:displayname></d:prop></d:propstat></d:response>
 <d:response><d:propstat><d:prop><d:resourcetype><C:calendar/></d:resourcetype></d:prop></d:propstat></d:response>
</d:multistatus>)";
  EXPECT_THAT(parse_calendar_collections(multistatus),
              ElementsAre(CalendarRef{"/u/work/", "Work & Life"}, CalendarRef{"/u/x&amp;y/", std::nullopt}));
}

TEST(ICalendar, EventsInShanghai) {
  TimeZone zone("Asia/Shanghai");
  struct Case {
    std::string lines;
    std::vector<IcsEvent> events;
  };
  const std::vector<Case> cases = {
      {"SUMMARY:Long meet\r\n ing\r\nDTSTART:20250304T013000Z\r\n", {{"Long meeting", "2025-03-04T09:30:00+08:00", {}}}},
      {"SUMMARY:a\\, b\\nc\\;d\\\\n\r\nDTSTART;VALUE=DATE:20250304\r\n", {{"a, b c;d\\n", "2025-03-04", {}}}},
      {"SUMMARY:day\r\nDTSTART:20250304\r\nLOCATION:  Room\t1 \r\n", {{"day", "2025-03-04", "Room 1"}}},
      {"SUMMARY:tz\r\nDTSTART;TZID=America/New_York:20250304T093000\r\n", {{"tz", "2025-03-04T22:30:00+08:00", {}}}},
      {"SUMMARY:unknown zone\r\nDTSTART;TZID=Nowhere/Special:20250304T093000\r\n",
       {{"unknown zone", "2025-03-04T09:30:00+08:00", {}}}},
      {"SUMMARY:path\r\nDTSTART;TZID=../../../../dev/stdin:20250304T093000\r\n",
       {{"path", "2025-03-04T09:30:00+08:00", {}}}},
      {"SUMMARY:typed\r\nDTSTART;VALUE=DATE-TIME:20261220T080000Z\r\n", {{"typed", "2026-12-20T16:00:00+08:00", {}}}},
      {"SUMMARY:typed local\r\nDTSTART;VALUE=DATE-TIME:20261220T080000\r\n",
       {{"typed local", "2026-12-20T08:00:00+08:00", {}}}},
      {"SUMMARY:date typed\r\nDTSTART;VALUE=DATE:20261220T080000Z\r\n", {}},
      {"SUMMARY:frac\r\nDTSTART:20250304T093000.5Z\r\n", {}},
      {"SUMMARY:dashes\r\nDTSTART:2025-03-04\r\n", {}},
      {"SUMMARY:   \r\nDTSTART:20250304\r\n", {}},
      {"SUMMARY:no start\r\n", {}},
      {"DTSTART:20250304\r\n", {}},
      {"SUMMARY:own\r\nBEGIN:VALARM\r\nSUMMARY:alarm\r\nEND:VALARM\r\nDTSTART:20250304\r\n", {{"own", "2025-03-04", {}}}},
      {"summary:lower\r\ndtstart:20250230\r\n", {}},
      {"SUMMARY:two starts\r\nDTSTART:20250304\r\nDTSTART:20250305\r\n", {}},
      {"SUMMARY:bad start\r\nDTSTART:bad\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ics_events(vevent(c.lines)), c.events) << c.lines;
}

TEST(ICalendar, LocalTimesAcrossDaylightSavingInNewYork) {
  TimeZone zone("America/New_York");
  const auto start = [](const char* value) {
    auto events = parse_ics_events(vevent(std::string("SUMMARY:s\nDTSTART:") + value + "\n"));
    return events.empty() ? std::string("none") : events[0].start;
  };
  EXPECT_EQ(start("20250304T093000"), "2025-03-04T09:30:00-05:00");
  EXPECT_EQ(start("20250704T093000"), "2025-07-04T09:30:00-04:00");
  EXPECT_EQ(start("20251102T013000"), "2025-11-02T01:30:00-04:00");  // repeated hour: the earlier
  EXPECT_EQ(start("20250309T023000"), "none");                       // skipped hour
  EXPECT_EQ(start("20250304T013000Z"), "2025-03-03T20:30:00-05:00");
}

// Calendar texts as a server keeps them when it does not expand: series with their exceptions
// and overridden instances, zones of the calendar and of the zone database, all-day series,
// spans that cross the window's edges. TZ is Asia/Shanghai.
TEST(ICalendar, SeriesAndZonesInsideAWindow) {
  TimeZone zone("Asia/Shanghai");
  const auto calendar = [](const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
  };
  const IcsWindow march{1741478400, 1742774400};  // 2025-03-09T00:00:00Z to 2025-03-24T00:00:00Z
  const IcsWindow spring{1742774400, 1744070400};  // 2025-03-24T00:00:00Z to 2025-04-08T00:00:00Z
  const std::string standup =
      "BEGIN:VEVENT\r\nUID:standup\r\nSUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20250203T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20250203T103000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU\r\n"
      "EXDATE;TZID=Europe/Berlin:20250311T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:standup\r\nSUMMARY:Standup moved\r\nLOCATION:Room 2\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20250310T100000\r\nDTSTART;TZID=Europe/Berlin:20250310T160000\r\n"
      "DTEND;TZID=Europe/Berlin:20250310T163000\r\nEND:VEVENT\r\n";
  struct Case {
    const char* name;
    std::string ics;
    IcsWindow window;
    std::vector<IcsEvent> events;
  };
  const std::vector<Case> cases = {
      {"weekly series in Berlin: one date left out, one instance moved", calendar(standup), march,
       {{"Standup", "2025-03-17T17:00:00+08:00", {}},
        {"Standup", "2025-03-18T17:00:00+08:00", {}},
        {"Standup moved", "2025-03-10T23:00:00+08:00", "Room 2"}}},
      {"the same series across Berlin's change to summer time", calendar(standup), spring,
       {{"Standup", "2025-03-24T17:00:00+08:00", {}},
        {"Standup", "2025-03-25T17:00:00+08:00", {}},
        {"Standup", "2025-03-31T16:00:00+08:00", {}},
        {"Standup", "2025-04-01T16:00:00+08:00", {}},
        {"Standup", "2025-04-07T16:00:00+08:00", {}}}},
      {"the calendar's own VTIMEZONE wins over the zone database's of that name",
       calendar("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VEVENT\r\nUID:r\r\nSUMMARY:Review\r\nDTSTART;TZID=Europe/Berlin:20250311T110000\r\nEND:VEVENT\r\n"),
       march, {{"Review", "2025-03-11T16:00:00+08:00", {}}}},
      {"a VTIMEZONE whose rule is not yearly is dropped for the zone database's zone of its name",
       calendar("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VEVENT\r\nUID:r\r\nSUMMARY:Review\r\nDTSTART;TZID=Europe/Berlin:20250311T110000\r\nEND:VEVENT\r\n"),
       march, {{"Review", "2025-03-11T18:00:00+08:00", {}}}},
      {"daily all-day series: the day before the window is out",
       calendar("BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:Trip\r\nDTSTART;VALUE=DATE:20250308\r\n"
                "DTEND;VALUE=DATE:20250309\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"),
       march, {{"Trip", "2025-03-09", {}}, {"Trip", "2025-03-10", {}}}},
      {"UNTIL ends the rule, RDATE adds a date",
       calendar("BEGIN:VEVENT\r\nUID:u\r\nSUMMARY:Sync\r\nDTSTART:20250310T010000Z\r\n"
                "RRULE:FREQ=DAILY;UNTIL=20250311T000000Z\r\nRDATE:20250320T010000Z\r\nEND:VEVENT\r\n"),
       march, {{"Sync", "2025-03-10T09:00:00+08:00", {}}, {"Sync", "2025-03-20T09:00:00+08:00", {}}}},
      {"single events at the window's edges",
       calendar("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Across\r\nDTSTART:20250308T230000Z\r\nDTEND:20250309T010000Z\r\n"
                "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Ends at start\r\nDTSTART:20250308T230000Z\r\n"
                "DTEND:20250309T000000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:c\r\nSUMMARY:At end\r\n"
                "DTSTART:20250324T000000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:e\r\nSUMMARY:At start\r\n"
                "DTSTART:20250309T000000Z\r\nEND:VEVENT\r\n"),
       march, {{"Across", "2025-03-09T07:00:00+08:00", {}}, {"At start", "2025-03-09T08:00:00+08:00", {}}}},
      {"an instance the server already expanded stands alone",
       calendar("BEGIN:VEVENT\r\nUID:x\r\nSUMMARY:One of many\r\nRECURRENCE-ID:20250312T020000Z\r\n"
                "DTSTART:20250312T020000Z\r\nDTEND:20250312T030000Z\r\nEND:VEVENT\r\n"),
       march, {{"One of many", "2025-03-12T10:00:00+08:00", {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ics_events(c.ics, c.window), c.events) << c.name;

  // Without a window every VEVENT gives its own start once.
  EXPECT_EQ(parse_ics_events(calendar(standup)),
            (std::vector<IcsEvent>{{"Standup", "2025-02-03T17:00:00+08:00", {}},
                                   {"Standup moved", "2025-03-10T23:00:00+08:00", "Room 2"}}));
}

// A rule from long before the window, with more occurrences inside it than are kept: the
// earliest kIcsOccurrenceLimit of the window, without stepping through the years before it.
TEST(ICalendar, DenseSeriesFromLongAgo) {
  TimeZone zone("Asia/Shanghai");
  const std::string ics =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nSUMMARY:Tick\r\nDTSTART:20200101T000000Z\r\n"
      "RRULE:FREQ=MINUTELY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto events = parse_ics_events(ics, IcsWindow{1741478400, 1742774400});
  ASSERT_EQ(events.size(), kIcsOccurrenceLimit);
  EXPECT_EQ(events.front().start, "2025-03-09T08:00:00+08:00");
  EXPECT_EQ(events.back().start, "2025-03-09T12:59:00+08:00");
}

// Rules of seconds and minutes from long ago: their occurrences in the window are computed,
// not stepped to, with COUNT (counted from DTSTART) and UNTIL kept exactly; the steps a rule
// costs are those of its occurrences in the window.
TEST(ICalendar, RulesOfSecondsAndMinutesCostTheirWindowOnly) {
  TimeZone zone("UTC");
  const IcsWindow march{1741478400, 1742774400};  // 2025-03-09T00:00:00Z to 2025-03-24T00:00:00Z
  struct Case {
    const char* lines;
    std::size_t occurrences;
    const char* first;  // or "none"
    const char* last;
  };
  const Case cases[] = {
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY\n", kIcsOccurrenceLimit, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:04:59+00:00"},
      {"DTSTART:19700101T000003Z\nRRULE:FREQ=SECONDLY;INTERVAL=7\n", kIcsOccurrenceLimit, "2025-03-09T00:00:06+00:00",
       "2025-03-09T00:34:59+00:00"},
      // 1,741,478,400 seconds from 1970 to the window: the last 10 of the count fall in it.
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=1741478410\n", 10, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:00:09+00:00"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=1741478400\n", 0, "none", "none"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;UNTIL=20250309T000002Z\n", 3, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:00:02+00:00"},
      // 29,024,640 minutes to the window.
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=MINUTELY;COUNT=29024645\n", 5, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:04:00+00:00"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=90;COUNT=322497\n", 1, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:00:00+00:00"},
      {"DTSTART:19700101T000030Z\nRRULE:FREQ=MINUTELY;UNTIL=20250323T235930Z\n", kIcsOccurrenceLimit,
       "2025-03-09T00:00:30+00:00", "2025-03-09T04:59:30+00:00"},
      {"DTSTART:19700101T000030Z\nRRULE:FREQ=MINUTELY;INTERVAL=300;UNTIL=20250311T000000Z\n", 10,
       "2025-03-09T01:00:30+00:00", "2025-03-10T22:00:30+00:00"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=MINUTELY;UNTIL=20250308T235959Z\n", 0, "none", "none"},
      // An event of an hour: the occurrences begun in the hour before the window overlap it.
      {"DTSTART:19700101T000000Z\nDURATION:PT1H\nRRULE:FREQ=MINUTELY;INTERVAL=20\n", kIcsOccurrenceLimit,
       "2025-03-08T23:20:00+00:00", "2025-03-13T03:00:00+00:00"},
      // The same rules with BY parts: libical's search for their next match has no bound, so
      // only their DTSTART shows; nor is a day-long rule whose parts no day near the window has
      // searched at all.
      {"DTSTART:20250309T000000Z\nRRULE:FREQ=SECONDLY;BYMONTH=2\n", 1, "2025-03-09T00:00:00+00:00",
       "2025-03-09T00:00:00+00:00"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\n", 0, "none", "none"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\n", 0, "none", "none"},
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=DAILY;BYMONTH=3;BYDAY=SU;BYMONTHDAY=16\n", 1,
       "2025-03-16T00:00:00+00:00", "2025-03-16T00:00:00+00:00"},
      // A daily rule by weekdays with a count: its weeks before the window are counted, not
      // stepped.
      {"DTSTART:19700101T000000Z\nRRULE:FREQ=DAILY;BYDAY=SU;COUNT=100000\n", 3, "2025-03-09T00:00:00+00:00",
       "2025-03-23T00:00:00+00:00"},
      // (libical counts a DTSTART that is not a Sunday out.)
      {"DTSTART:20200101T000000Z\nRRULE:FREQ=WEEKLY;BYDAY=SU;COUNT=272\n", 2, "2025-03-09T00:00:00+00:00",
       "2025-03-16T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    IcsCost cost;
    const auto events = parse_ics_events(vevent(std::string("SUMMARY:s\n") + c.lines), march, &cost);
    EXPECT_EQ(events.size(), c.occurrences) << c.lines;
    EXPECT_EQ(events.empty() ? std::string("none") : events.front().start, c.first) << c.lines;
    EXPECT_EQ(events.empty() ? std::string("none") : events.back().start, c.last) << c.lines;
    EXPECT_LE(cost.rule_steps, kIcsOccurrenceLimit + 2) << c.lines;
  }

  // A thousand such events in one calendar cost their occurrences, not their years.
  std::string many = "BEGIN:VCALENDAR\r\n";
  const char* rules[] = {"FREQ=SECONDLY;COUNT=2000000000", "FREQ=SECONDLY;INTERVAL=3", "FREQ=MINUTELY;COUNT=99999999",
                         "FREQ=MINUTELY;UNTIL=20250310T000000Z", "FREQ=SECONDLY;BYMONTH=2", "FREQ=DAILY;BYMONTHDAY=31;BYMONTH=4"};
  for (int i = 0; i < 1000; ++i) {
    many += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nSUMMARY:x\r\nDTSTART:19700101T000000Z\r\nRRULE:" +
            rules[i % std::size(rules)] + "\r\nEND:VEVENT\r\n";
  }
  many += "END:VCALENDAR\r\n";
  IcsCost cost;
  const auto events = parse_ics_events(many, march, &cost);
  EXPECT_EQ(events.size(), 668u * kIcsOccurrenceLimit);
  EXPECT_LE(cost.rule_steps, 1000 * (kIcsOccurrenceLimit + 2));
}

// Starts at and past the wall clock's range (1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z): an event the clock cannot hold is left out like one with an
// unreadable start, with and without a window; a series stops at the end of the range.
TEST(ICalendar, StartsAtAndPastTheWallClocksRange) {
  TimeZone zone("UTC");
  struct Case {
    const char* dtstart;
    const char* start;  // the event's start, or "none"
  };
  const std::vector<Case> cases = {
      {"10130615T120000Z", "none"},
      {"16770615T120000Z", "none"},
      {"16770921T001243Z", "none"},
      {"16770921T001244Z", "1677-09-21T00:12:44+00:00"},
      {"16770921T001244", "1677-09-21T00:12:44+00:00"},
      {";VALUE=DATE:16770921", "none"},  // its day begins before the range
      {";VALUE=DATE:16770922", "1677-09-22"},
      {"16780101T000000Z", "1678-01-01T00:00:00+00:00"},
      {"22620101T000000Z", "2262-01-01T00:00:00+00:00"},
      {"22620411T234716Z", "2262-04-11T23:47:16+00:00"},
      {";VALUE=DATE:22620411", "2262-04-11"},
      {"22620411T234717Z", "none"},
      {";VALUE=DATE:22620412", "none"},
      {"22630101T000000Z", "none"},
      {"26110708T150000Z", "none"},
      {";TZID=Europe/Berlin:26110708T150000", "none"},
      {"99991231T235959Z", "none"},
  };
  const IcsWindow everything{-9'300'000'000, 9'300'000'000};  // a little past both ends
  for (const auto& c : cases) {
    const std::string dtstart = c.dtstart[0] == ';' ? std::string("DTSTART") + c.dtstart : std::string("DTSTART:") + c.dtstart;
    const std::string ics = vevent("SUMMARY:s\r\n" + dtstart + "\r\n");
    for (const auto& window : {std::optional<IcsWindow>{}, std::optional<IcsWindow>{everything}}) {
      const auto events = parse_ics_events(ics, window);
      EXPECT_EQ(events.empty() ? std::string("none") : events.at(0).start, c.start) << dtstart << (window ? " in a window" : "");
      EXPECT_LE(events.size(), 1u);
    }
  }
  const std::string daily = vevent("SUMMARY:d\r\nDTSTART:22620409T120000Z\r\nRRULE:FREQ=DAILY\r\n");
  const auto series = parse_ics_events(daily, everything);
  std::vector<std::string> starts;
  for (const auto& e : series) starts.push_back(e.start);
  EXPECT_THAT(starts, ElementsAre("2262-04-09T12:00:00+00:00", "2262-04-10T12:00:00+00:00", "2262-04-11T12:00:00+00:00"));
}

// Components nested past the limit are refused as a whole, not handed to the parser.
TEST(ICalendar, DeepNestingIsRefused) {
  std::string ics = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:deep\r\nDTSTART:20250304\r\n";
  for (int i = 0; i < 100'000; ++i) ics += "BEGIN:X\r\n";
  for (int i = 0; i < 100'000; ++i) ics += "END:X\r\n";
  ics += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(parse_ics_events(ics).empty());
}

TEST(ICalendar, QueryBodyAndStamps) {
  EXPECT_EQ(caldav_utc_stamp(1740816000), "20250301T080000Z");
  const std::string body = calendar_query_body("S", "E");
  EXPECT_EQ(body,
            R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data><c:expand start="S" end="E"/></c:calendar-data></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start="S" end="E"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)");
}
