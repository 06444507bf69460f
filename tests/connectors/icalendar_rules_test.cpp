// The calendar reader's recurrence rules: a table of rules by starts, under three time zones,
// read inside one window, against the results recorded in icalendar_rule_cases.txt; and the
// steps a hostile calendar costs, counted by the reader.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "connectors/caldav_text.hpp"
#include "support/env.hpp"

using namespace pelzan;
using namespace pelzan::connectors;

// Named, as the test sources of a program are compiled together.
namespace icalendar_rules {

class TimeZone {
 public:
  explicit TimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  testsupport::EnvVar env_;
};

std::string vevent(const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:s\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// 2025-03-08T12:00:00Z to 2025-03-23T12:00:00Z: New York sets its clocks forward inside it.
constexpr IcsWindow kWindow{1741435200, 1742731200};

const char* const kZones[] = {"UTC", "Asia/Shanghai", "America/New_York"};

// Floating, UTC, zoned and all-day starts, long ago and inside the window, at a time New York
// repeats or skips, on a day some months lack, with and without a length.
const char* const kStarts[] = {
    "DTSTART:19700101T000000\r\nDURATION:PT1H\r\n",
    "DTSTART:19700101T000000Z\r\nDURATION:PT30M\r\n",
    "DTSTART;TZID=America/New_York:20241103T013000\r\n",
    "DTSTART;TZID=Europe/Berlin:20250309T023000\r\n",
    "DTSTART;VALUE=DATE:20240131\r\n",
    "DTSTART:20250310T093000\r\nDURATION:PT2H\r\n",
    "DTSTART:20250131T235959\r\n",
    "DTSTART;TZID=Asia/Shanghai:20000229T120000\r\n",
    "DTSTART:20250309T023000\r\n",
};

// Every frequency, with INTERVAL, COUNT, UNTIL and BY parts.
const char* const kRules[] = {
    "FREQ=SECONDLY",
    "FREQ=SECONDLY;INTERVAL=7",
    "FREQ=SECONDLY;COUNT=1741478410",
    "FREQ=SECONDLY;UNTIL=20250309T000200Z",
    "FREQ=MINUTELY;INTERVAL=13",
    "FREQ=MINUTELY;COUNT=29024645",
    "FREQ=HOURLY",
    "FREQ=HOURLY;INTERVAL=5;UNTIL=20250315T000000Z",
    "FREQ=DAILY",
    "FREQ=DAILY;INTERVAL=3;COUNT=20200",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=WEEKLY;INTERVAL=2;UNTIL=20250320T000000",
    "FREQ=MONTHLY",
    "FREQ=MONTHLY;BYMONTHDAY=-1",
    "FREQ=MONTHLY;BYDAY=2SU",
    "FREQ=YEARLY",
    "FREQ=YEARLY;BYMONTH=3;BYDAY=SU",
    "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,30",
    "FREQ=SECONDLY;BYMONTH=3",
    "FREQ=MINUTELY;BYHOUR=10;BYMINUTE=0,15",
    "FREQ=HOURLY;BYDAY=SU;COUNT=1000",
};

// The steps one rule may take: its occurrences in the window, and the few of the searches by
// halves for where they begin on the local clock and where a stretch the clocks skip ends.
constexpr std::size_t kStepBound = kIcsOccurrenceLimit + 48;

// One case's result: how many occurrences, the first and last start, and a digest of all of them.
std::string summary(const std::vector<IcsEvent>& events) {
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a over the starts, each ended by a 0
  for (const auto& e : events) {
    for (unsigned char c : e.start + '\0') digest = (digest ^ c) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return std::to_string(events.size()) + " " + (events.empty() ? "-" : events.front().start) + " " +
         (events.empty() ? "-" : events.back().start) + " " + hex;
}

std::string one_line(std::string s) {
  for (std::size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n")) s.replace(at, 2, " ");
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace icalendar_rules

// Each rule from each start, in each zone: the same occurrences as recorded, each rule within
// the bound on steps. Set
// PELZAN_RULE_CASES_OUT to a file name to write this build's results there.
TEST(ICalendarRules, RulesByStartsInThreeZonesGiveTheRecordedOccurrences) {
  std::ifstream in(std::string(PELZAN_SOURCE_DIR) + "/tests/connectors/icalendar_rule_cases.txt");
  ASSERT_TRUE(in.good());
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  }
  std::vector<std::string> actual;
  using namespace icalendar_rules;
  for (const char* zone_name : kZones) {
    icalendar_rules::TimeZone zone(zone_name);
    for (const char* start : kStarts) {
      for (const char* rule : kRules) {
        IcsCost cost;
        const auto events =
            parse_ics_events(icalendar_rules::vevent(std::string(start) + "RRULE:" + rule + "\r\n"), kWindow, &cost);
        EXPECT_LE(cost.rule_steps, kStepBound) << zone_name << " " << start << rule;
        actual.push_back(std::string(zone_name) + " | " + one_line(start) + " | " + rule + " | " + summary(events));
      }
    }
  }
  if (const char* out = ::getenv("PELZAN_RULE_CASES_OUT")) {
    std::ofstream file(out);
    for (const auto& line : actual) file << line << '\n';
  }
  ASSERT_EQ(actual.size(), std::size(kZones) * std::size(kStarts) * std::size(kRules));
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], expected[i]);
}

// A thousand hostile events in one calendar (rules of seconds and minutes from 1970, with and
// without COUNT and UNTIL, floating, UTC and zoned, one beginning in the hour New York skips,
// rules with BY parts): in each zone they cost their occurrences in the window, not the seconds
// before it.
TEST(ICalendarRules, AThousandHostileEventsCostTheirOccurrencesInEveryZone) {
  const char* const starts[] = {"DTSTART:19700101T000000", "DTSTART:19700101T000000Z",
                                "DTSTART;TZID=America/New_York:19700101T000000", "DTSTART:20250309T020000",
                                "DTSTART;TZID=Asia/Shanghai:19700101T000000"};
  const char* const rules[] = {"FREQ=SECONDLY",
                               "FREQ=SECONDLY;COUNT=2000000000",
                               "FREQ=SECONDLY;INTERVAL=3;UNTIL=20300101T000000Z",
                               "FREQ=MINUTELY;COUNT=99999999",
                               "FREQ=MINUTELY;UNTIL=20250310T000000",
                               "FREQ=HOURLY;INTERVAL=2",
                               "FREQ=SECONDLY;BYMONTH=2",
                               "FREQ=DAILY;BYMONTHDAY=31;BYMONTH=4",
                               "FREQ=MINUTELY;BYHOUR=10;BYMINUTE=0,15"};
  std::string many = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 1000; ++i) {
    many += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nSUMMARY:x\r\n" + starts[i % std::size(starts)] +
            "\r\nRRULE:" + rules[i % std::size(rules)] + "\r\nEND:VEVENT\r\n";
  }
  many += "END:VCALENDAR\r\n";
  using namespace icalendar_rules;
  for (const char* zone_name : kZones) {
    icalendar_rules::TimeZone zone(zone_name);
    IcsCost cost;
    const auto events = parse_ics_events(many, kWindow, &cost);
    EXPECT_GT(events.size(), 500u * kIcsOccurrenceLimit) << zone_name;
    EXPECT_LE(cost.rule_steps, 1000 * kStepBound) << zone_name;
  }
}

// Daily and weekly rules with BY parts and a COUNT or an INTERVAL, from decades before the window:
// their occurrences in it, COUNT spent exactly (the occurrences as python-dateutil's rrule
// gives them), each rule within the bound on steps.
TEST(ICalendarRules, DailyAndWeeklyRulesWithPartsCountTheirYearsByArithmetic) {
  struct Case {
    const char* zone;
    const char* dtstart;
    const char* rule;
    std::size_t occurrences;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"UTC", "19700101T000000Z", "FREQ=DAILY;BYDAY=SU;COUNT=2881", 2, "2025-03-09T00:00:00+00:00",
       "2025-03-16T00:00:00+00:00"},
      {"UTC", "19800101T120000Z", "FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,TH;COUNT=1573", 1, "2025-03-11T12:00:00+00:00",
       "2025-03-11T12:00:00+00:00"},
      {"UTC", "19700101T000000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYHOUR=8,20;COUNT=17279", 3,
       "2025-03-10T08:00:00+00:00", "2025-03-12T08:00:00+00:00"},
      {"UTC", "19710103T100000Z", "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,SA;COUNT=2831", 2,
       "2025-03-16T10:00:00+00:00", "2025-03-22T10:00:00+00:00"},
      {"UTC", "19700107T101500Z", "FREQ=WEEKLY;INTERVAL=5;BYMINUTE=0,45;COUNT=1152", 1, "2025-03-19T10:00:00+00:00",
       "2025-03-19T10:00:00+00:00"},
      {"UTC", "19700104T101500Z", "FREQ=DAILY;INTERVAL=4;BYDAY=TU,SA;BYHOUR=6,18;COUNT=2882", 1,
       "2025-03-08T18:15:00+00:00", "2025-03-08T18:15:00+00:00"},
      {"UTC", "19700101T083000Z", "FREQ=DAILY;INTERVAL=2;BYHOUR=9,17", 15, "2025-03-09T09:30:00+00:00",
       "2025-03-23T09:30:00+00:00"},
      {"UTC", "19700101T070000Z", "FREQ=DAILY;INTERVAL=3;BYDAY=MO,TU,WE,TH,FR;UNTIL=20250320T000000Z", 3,
       "2025-03-10T07:00:00+00:00", "2025-03-19T07:00:00+00:00"},
      {"UTC", "19691231T235959Z", "FREQ=DAILY;BYSECOND=0,30;BYDAY=SA;COUNT=10000", 6, "2025-03-08T23:59:00+00:00",
       "2025-03-22T23:59:30+00:00"},
      // Floating, in New York: the count's next to last occurrence falls in the hour the clocks
      // skip on 9 March; it is counted and does not show.
      {"America/New_York", "19700101T023000", "FREQ=DAILY;BYDAY=SU;COUNT=2881", 1, "2025-03-16T02:30:00-04:00",
       "2025-03-16T02:30:00-04:00"},
      // The weekday taken from DTSTART, a Sunday, every fourth week.
      {"UTC", "20180304T020000Z", "FREQ=WEEKLY;INTERVAL=4;BYHOUR=2", 1, "2025-03-23T02:00:00+00:00",
       "2025-03-23T02:00:00+00:00"},
      // All-day dates.
      {"UTC", ";VALUE=DATE:19700101", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,FR;COUNT=2882", 2, "2025-03-11", "2025-03-14"},
      // The count spent years ago.
      {"Asia/Shanghai", "19700101T000000", "FREQ=WEEKLY;BYDAY=SU,MO;COUNT=5000", 0, "none", "none"},
  };
  using namespace icalendar_rules;
  for (const auto& c : cases) {
    icalendar_rules::TimeZone zone(c.zone);
    IcsCost cost;
    const auto events = parse_ics_events(
        icalendar_rules::vevent(std::string("DTSTART") + (c.dtstart[0] == ';' ? "" : ":") + c.dtstart +
                                "\r\nRRULE:" + c.rule + "\r\n"),
        kWindow, &cost);
    EXPECT_EQ(events.size(), c.occurrences) << c.rule;
    EXPECT_EQ(events.empty() ? std::string("none") : events.front().start, c.first) << c.rule;
    EXPECT_EQ(events.empty() ? std::string("none") : events.back().start, c.last) << c.rule;
    EXPECT_LE(cost.rule_steps, kStepBound) << c.rule;
  }
}

// A window that begins in the hour New York's clocks show twice (2024-11-03, 01:00 to 02:00):
// a floating series' wall times in that hour begin at their first showing, so from the second
// showing on, the window's first occurrence is the first wall time after the hour.
TEST(ICalendarRules, AWindowBeginningInARepeatedHour) {
  icalendar_rules::TimeZone zone("America/New_York");
  struct Case {
    IcsWindow window;
    const char* rule;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {{1730611800, 1731820000}, "FREQ=SECONDLY", "2024-11-03T01:30:00-04:00", "2024-11-03T01:34:59-04:00"},
      {{1730615400, 1731820000}, "FREQ=SECONDLY", "2024-11-03T02:00:00-05:00", "2024-11-03T02:04:59-05:00"},
      {{1730615400, 1731820000}, "FREQ=MINUTELY;INTERVAL=7", "2024-11-03T02:05:00-05:00", "2024-11-04T12:58:00-05:00"},
      {{1730615400, 1731820000}, "FREQ=HOURLY", "2024-11-03T02:00:00-05:00", "2024-11-15T13:00:00-05:00"},
  };
  for (const auto& c : cases) {
    IcsCost cost;
    const auto events =
        parse_ics_events(icalendar_rules::vevent(std::string("DTSTART:19700101T000000\r\nRRULE:") + c.rule + "\r\n"),
                         c.window, &cost);
    ASSERT_EQ(events.size(), kIcsOccurrenceLimit) << c.rule;
    EXPECT_EQ(events.front().start, c.first) << c.rule;
    EXPECT_EQ(events.back().start, c.last) << c.rule;
    EXPECT_LE(cost.rule_steps, icalendar_rules::kStepBound) << c.rule;
  }
}
