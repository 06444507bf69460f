// The CalDAV answer readers: the XML scanner, the calendar list and the iCalendar event
// reader, the latter under time zones set by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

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
      {"SUMMARY:tz\r\nDTSTART;TZID=America/New_York:20250304T093000\r\n", {{"tz", "2025-03-04T09:30:00+08:00", {}}}},
      {"SUMMARY:frac\r\nDTSTART:20250304T093000.5Z\r\n", {}},
      {"SUMMARY:dashes\r\nDTSTART:2025-03-04\r\n", {}},
      {"SUMMARY:   \r\nDTSTART:20250304\r\n", {}},
      {"SUMMARY:no start\r\n", {}},
      {"DTSTART:20250304\r\n", {}},
      {"SUMMARY:own\r\nBEGIN:VALARM\r\nSUMMARY:alarm\r\nEND:VALARM\r\nDTSTART:20250304\r\n", {{"own", "2025-03-04", {}}}},
      {"summary:lower\r\ndtstart:20250230\r\n", {}},
      {"SUMMARY:later wins\r\nDTSTART:20250304\r\nDTSTART:bad\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ics_events(vevent(c.lines)), c.events) << c.lines;
  EXPECT_EQ(unescape_ics_text("\\\\n"), "\\n");  // an escaped backslash, then n
  EXPECT_EQ(unescape_ics_text("x\\N\\"), "x \\");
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

TEST(ICalendar, QueryBodyAndStamps) {
  EXPECT_EQ(caldav_utc_stamp(1740816000), "20250301T080000Z");
  const std::string body = calendar_query_body("S", "E");
  EXPECT_EQ(body,
            R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data><c:expand start="S" end="E"/></c:calendar-data></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start="S" end="E"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)");
}
