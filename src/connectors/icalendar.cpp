// The iCalendar event reader, on libical: libical parses the text (folding, escapes, value
// types, VTIMEZONE blocks) and iterates recurrence rules; this file decides which zone a time
// is in, which occurrences a series has inside a window, and how a start is written.
#include <libical/ical.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "connectors/caldav_text.hpp"
#include "connectors/items.hpp"
#include "core/clock.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {

namespace {

// libical keeps process-wide state (the zone cache, the error number): one reader at a time.
std::mutex& ical_mutex() {
  static std::mutex m;
  return m;
}

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
struct IteratorFree {
  void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
};

// Components nested deeper than this (BEGIN inside BEGIN) are refused before libical, whose
// component code recurses.
constexpr int kNestingLimit = 32;

// The value of a content line (after the first colon outside a quoted parameter value) is
// "%Y%m%d" or "%Y%m%dT%H%M%S", with or without "Z".
bool basic_time_value(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return false;
  // A VALUE parameter whose value is DATE asks for a date alone.
  bool date_only = false;
  const std::string params = text::ascii_upper(line.substr(0, colon));
  for (std::size_t at = params.find(';'); at != std::string::npos; at = params.find(';', at + 1)) {
    const std::size_t end = params.find(';', at + 1);
    date_only = date_only || std::string_view(params).substr(at + 1, end - at - 1) == "VALUE=DATE";
  }
  std::string_view v = text::trim(line.substr(colon + 1));
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (v.size() == 8) return digits(v);
  if (date_only) return false;
  if (v.ends_with('Z')) v.remove_suffix(1);
  return v.size() == 15 && v[8] == 'T' && digits(v.substr(0, 8)) && digits(v.substr(9));
}

// CR LF → LF, then the folded lines joined; an empty text when the nesting goes too deep.
std::string unfolded_text(std::string_view input) {
  std::string lf;
  lf.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    if (input[i] == '\0') break;  // libical reads a C string
    lf.push_back(input[i]);
  }
  std::string out;
  out.reserve(lf.size());
  for (std::size_t i = 0; i < lf.size(); ++i) {
    if (lf[i] == '\n' && i + 1 < lf.size() && (lf[i + 1] == ' ' || lf[i + 1] == '\t')) {
      ++i;
      continue;
    }
    out.push_back(lf[i]);
  }
  // The nesting, and DTSTART values in the basic form only: libical would also take
  // "2025-03-04" or a fraction of a second; such a line is left out, and its event with it.
  std::string checked;
  checked.reserve(out.size());
  int depth = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line = std::string_view(out).substr(at, end - at);
    at = end + 1;
    const std::string head = text::ascii_upper(line.substr(0, std::min<std::size_t>(line.size(), 8)));
    if (head.starts_with("BEGIN:") && ++depth > kNestingLimit) return {};
    if (head.starts_with("END:") && depth > 0) --depth;
    if ((head.starts_with("DTSTART:") || head.starts_with("DTSTART;")) && !basic_time_value(line)) continue;
    checked.append(line);
    checked.push_back('\n');
  }
  return checked;
}

// ---- local time ----------------------------------------------------------------------------

std::string rfc3339_local(time_t instant) {
  tm local{};
  localtime_r(&instant, &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char out[128];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out;
}

tm wall_tm(const icaltimetype& t) {
  tm w{};
  w.tm_year = t.year - 1900;
  w.tm_mon = t.month - 1;
  w.tm_mday = t.day;
  w.tm_hour = t.is_date ? 0 : t.hour;
  w.tm_min = t.is_date ? 0 : t.minute;
  w.tm_sec = t.is_date ? 0 : t.second;
  return w;
}

bool same_wall(const tm& a, const tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The earlier of the instants at which the local clock shows this wall time; none when it
// never does (clocks set forward over it).
std::optional<std::int64_t> local_instant(const icaltimetype& t) {
  const tm wall = wall_tm(t);
  std::optional<std::int64_t> best;
  for (int dst : {0, 1}) {
    tm probe = wall;
    probe.tm_isdst = dst;
    const time_t instant = mktime(&probe);
    tm back{};
    localtime_r(&instant, &back);
    if (!same_wall(back, wall)) continue;
    if (!best || instant < *best) best = instant;
  }
  return best;
}

// The local midnight that begins this date, `days` later (the first instant of that day where
// a zone skips midnight).
std::int64_t local_day_start(const icaltimetype& date, int days) {
  tm t = wall_tm(date);
  t.tm_mday += days;
  t.tm_isdst = -1;
  return mktime(&t);
}

// ---- zones ---------------------------------------------------------------------------------

// A TZID that may name a zone of the zone database: its name becomes a file path inside
// libical, so only plain zone names ("Europe/Berlin", "Etc/GMT+5") pass.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

// The zone of a time value: none for a date or a floating time.
icaltimezone* zone_of(icalproperty* prop, const icaltimetype& t, icalcomponent* calendar) {
  if (t.is_date) return nullptr;
  if (icaltime_is_utc(t)) return icaltimezone_get_utc_timezone();
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
  const char* tzid = param != nullptr ? icalparameter_get_tzid(param) : nullptr;
  if (tzid == nullptr || *tzid == '\0') return nullptr;
  if (calendar != nullptr) {
    if (icaltimezone* own = icalcomponent_get_timezone(calendar, tzid)) return own;
  }
  // libical's own TZIDs ("/freeassociation.sourceforge.net/Europe/Berlin", older ones with
  // "Tzfile/" after it) name a zone of the database.
  std::string_view name(tzid);
  for (std::string_view prefix : {"/freeassociation.sourceforge.net/Tzfile/", "/freeassociation.sourceforge.net/"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (!plain_zone_name(name)) return nullptr;
  return icaltimezone_get_builtin_timezone(std::string(name).c_str());
}

struct Moment {
  icaltimetype time;
  icaltimezone* zone = nullptr;  // none: a date or a floating time
};

// The years the program's wall clock reaches (core::wall_time_from_unix): a time in another
// year is no instant, and libical is never asked to convert it.
constexpr int kFirstWallYear = 1677;
constexpr int kLastWallYear = 2262;

// The instant a moment begins: a date at local midnight, a floating time on the local clock;
// none when the wall clock cannot hold it (such an event is left out like an unreadable one).
std::optional<std::int64_t> instant_of(const Moment& m) {
  std::optional<std::int64_t> at;
  if (m.time.is_date) at = local_day_start(m.time, 0);
  else if (m.zone != nullptr) at = static_cast<std::int64_t>(icaltime_as_timet_with_zone(m.time, m.zone));
  else at = local_instant(m.time);
  if (!at || !core::wall_time_from_unix(*at)) return std::nullopt;
  return at;
}

// A time libical read whole, and a date of the calendar (libical takes 20250230 as it stands)
// in a year the wall clock reaches.
bool usable(const icaltimetype& t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
  if (t.year < kFirstWallYear || t.year > kLastWallYear) return false;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > icaltime_days_in_month(t.month, t.year)) {
    return false;
  }
  return t.is_date || (t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60);
}

// ---- events --------------------------------------------------------------------------------

struct Event {
  icalcomponent* component = nullptr;
  icalcomponent* calendar = nullptr;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<Moment> start;
  std::int64_t seconds = 0;  // a timed event's length
  int days = 1;              // an all-day event's length
  std::string uid;
  std::optional<std::int64_t> recurrence_id;
};

std::optional<std::string> last_text(icalcomponent* c, icalproperty_kind kind, std::size_t limit) {
  std::optional<std::string> out;
  for (icalproperty* p = icalcomponent_get_first_property(c, kind); p != nullptr;
       p = icalcomponent_get_next_property(c, kind)) {
    const char* value = icalvalue_get_text(icalproperty_get_value(p));
    std::string s = compact_snippet(value != nullptr ? value : "", limit);
    out = s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
  }
  return out;
}

std::optional<Moment> moment_of(icalproperty* p, icaltimetype t, icalcomponent* calendar) {
  if (!usable(t)) return std::nullopt;
  return Moment{t, zone_of(p, t, calendar)};
}

Event read_event(icalcomponent* c, icalcomponent* calendar) {
  Event e;
  e.component = c;
  e.calendar = calendar;
  e.summary = last_text(c, ICAL_SUMMARY_PROPERTY, 160);
  e.location = last_text(c, ICAL_LOCATION_PROPERTY, 80);
  // One DTSTART, or the start is unusable (RFC 5545 allows one; two leave it unknown).
  if (icalcomponent_count_properties(c, ICAL_DTSTART_PROPERTY) == 1) {
    icalproperty* p = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
    e.start = moment_of(p, icalproperty_get_dtstart(p), calendar);
  }
  if (const char* uid = icalcomponent_get_uid(c)) e.uid = uid;
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
    if (auto m = moment_of(p, icalproperty_get_recurrenceid(p), calendar)) e.recurrence_id = instant_of(*m);
  }
  if (!e.start) return e;
  const auto begin = instant_of(*e.start);
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
    if (auto end = moment_of(p, icalproperty_get_dtend(p), calendar); end && begin) {
      if (e.start->time.is_date && end->time.is_date) {
        e.days = static_cast<int>(std::max<std::int64_t>(1, (local_day_start(end->time, 0) - *begin + 43'200) / 86'400));
      } else if (auto stop = instant_of(*end)) {
        e.seconds = std::max<std::int64_t>(0, *stop - *begin);
      }
    }
  } else if (icalproperty* d = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
    const std::int64_t length = std::max(0, icaldurationtype_as_int(icalproperty_get_duration(d)));
    if (e.start->time.is_date) e.days = static_cast<int>(std::max<std::int64_t>(1, (length + 86'399) / 86'400));
    else e.seconds = length;
  }
  return e;
}

// An occurrence's span [begin, end), or none when it never shows on the local clock.
struct Span {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

std::optional<Span> span_of(const Event& e, const Moment& at) {
  auto begin = instant_of(at);
  if (!begin) return std::nullopt;
  if (at.time.is_date) return Span{*begin, local_day_start(at.time, e.days)};
  return Span{*begin, *begin + e.seconds};
}

// RFC 4791's time-range test: a span of no length overlaps when it begins inside the window.
bool overlaps(const Span& s, const IcsWindow& w) {
  if (s.end > s.begin) return s.begin < w.end && s.end > w.start;
  return s.begin >= w.start && s.begin < w.end;
}

std::string start_text(const Moment& at, std::int64_t begin) {
  if (at.time.is_date) {
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", at.time.year, at.time.month, at.time.day);
    return out;
  }
  return rfc3339_local(static_cast<time_t>(begin));
}

bool recurs(const Event& e) {
  return icalcomponent_get_first_property(e.component, ICAL_RRULE_PROPERTY) != nullptr ||
         icalcomponent_get_first_property(e.component, ICAL_RDATE_PROPERTY) != nullptr;
}

// The occurrences of a series that overlap the window, by begin, at most kIcsOccurrenceLimit,
// without the excluded begins.
std::map<std::int64_t, Moment> expand(const Event& e, const IcsWindow& window, const std::set<std::int64_t>& excluded) {
  std::map<std::int64_t, Moment> out;
  const Moment& first = *e.start;
  auto consider = [&](const Moment& at) {
    auto span = span_of(e, at);
    if (!span || !overlaps(*span, window) || excluded.contains(span->begin)) return;
    out.emplace(span->begin, at);
  };
  consider(first);
  icaltimetype seed = first.time;
  if (first.zone != nullptr) seed = icaltime_set_timezone(&seed, first.zone);
  const std::int64_t longest = first.time.is_date ? (e.days + 1) * 86'400 : e.seconds;
  for (icalproperty* p = icalcomponent_get_first_property(e.component, ICAL_RRULE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(e.component, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    std::unique_ptr<icalrecur_iterator, IteratorFree> it(icalrecur_iterator_new(rule, seed));
    if (!it) continue;
    // Without a count the iterator may start near the window instead of at DTSTART (libical
    // restarts an INTERVAL's count there, so only for rules of every period).
    if (rule.count == 0 && rule.interval <= 1) {
      icaltimetype from =
          icaltime_from_timet_with_zone(static_cast<time_t>(window.start - longest - 86'400), first.time.is_date,
                                        first.zone != nullptr ? first.zone : icaltimezone_get_utc_timezone());
      if (first.zone == nullptr) from.zone = nullptr;  // a floating series: a day early is early enough
      if (icaltime_compare(from, seed) > 0) icalrecur_iterator_set_start(it.get(), from);
    }
    for (std::size_t step = 0; step < kIcsRuleStepLimit && out.size() < kIcsOccurrenceLimit; ++step) {
      icaltimetype next = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(next) || next.year > kLastWallYear) break;
      const Moment at{next, first.zone};
      auto begin = instant_of(at);
      if (begin && *begin >= window.end) break;
      consider(at);
    }
  }
  for (icalproperty* p = icalcomponent_get_first_property(e.component, ICAL_RDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(e.component, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    const icaltimetype t = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    if (auto m = moment_of(p, t, e.calendar)) consider(*m);
  }
  while (out.size() > kIcsOccurrenceLimit) out.erase(std::prev(out.end()));
  return out;
}

// A VTIMEZONE's observances change once or twice a year: a rule of theirs that is not yearly,
// or yearly by the hour, minute, second, day of the year or week, would have libical expand
// millions of changes (a SECONDLY rule from 1970 never ends). Such a block is dropped, and its
// TZID is then looked up in the zone database.
bool plain_zone_rules(icalcomponent* vtimezone) {
  constexpr short kEnd = ICAL_RECURRENCE_ARRAY_MAX;
  for (icalcomponent* o = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT); o != nullptr;
       o = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(o, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq != ICAL_YEARLY_RECURRENCE || rule.by_second[0] != kEnd || rule.by_minute[0] != kEnd ||
          rule.by_hour[0] != kEnd || rule.by_year_day[0] != kEnd || rule.by_week_no[0] != kEnd) {
        return false;
      }
    }
  }
  return true;
}

void drop_unplain_zones(icalcomponent* calendar) {
  std::vector<icalcomponent*> dropped;
  for (icalcomponent* z = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); z != nullptr;
       z = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
    if (!plain_zone_rules(z)) dropped.push_back(z);
  }
  for (icalcomponent* z : dropped) {
    icalcomponent_remove_component(calendar, z);
    icalcomponent_free(z);
  }
}

// The VEVENTs of a parsed text with the VCALENDAR each belongs to, in document order.
std::vector<std::pair<icalcomponent*, icalcomponent*>> vevents(icalcomponent* root) {
  std::vector<std::pair<icalcomponent*, icalcomponent*>> out;
  auto of_calendar = [&](icalcomponent* calendar) {
    drop_unplain_zones(calendar);
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
      out.emplace_back(c, calendar);
    }
  };
  switch (icalcomponent_isa(root)) {
    case ICAL_VEVENT_COMPONENT: out.emplace_back(root, nullptr); break;
    case ICAL_VCALENDAR_COMPONENT: of_calendar(root); break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c != nullptr;
           c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
        if (icalcomponent_isa(c) == ICAL_VCALENDAR_COMPONENT) of_calendar(c);
        else if (icalcomponent_isa(c) == ICAL_VEVENT_COMPONENT) out.emplace_back(c, nullptr);
      }
      break;
    default: break;
  }
  return out;
}

}  // namespace

std::vector<IcsEvent> parse_ics_events(std::string_view input, const std::optional<IcsWindow>& window) {
  const std::string text = unfolded_text(input);
  if (text.empty()) return {};
  std::lock_guard lock(ical_mutex());
  tzset();
  icalerror_set_errors_are_fatal(0);
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(text.c_str()));
  if (!root) return {};

  std::vector<Event> events;
  for (auto [component, calendar] : vevents(root.get())) events.push_back(read_event(component, calendar));
  // The instances that an overriding VEVENT replaces, by UID.
  std::map<std::string, std::set<std::int64_t>> replaced;
  for (const Event& e : events) {
    if (e.recurrence_id && !e.uid.empty()) replaced[e.uid].insert(*e.recurrence_id);
  }

  std::vector<IcsEvent> out;
  for (const Event& e : events) {
    if (!e.summary || !e.start) continue;
    auto emit = [&](const Moment& at, std::int64_t begin) { out.push_back({*e.summary, start_text(at, begin), e.location}); };
    if (!window) {
      if (auto begin = instant_of(*e.start)) emit(*e.start, *begin);
      continue;
    }
    if (!e.recurrence_id && recurs(e)) {
      std::set<std::int64_t> excluded;
      if (auto it = replaced.find(e.uid); it != replaced.end() && !e.uid.empty()) excluded = it->second;
      for (icalproperty* p = icalcomponent_get_first_property(e.component, ICAL_EXDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(e.component, ICAL_EXDATE_PROPERTY)) {
        if (auto m = moment_of(p, icalproperty_get_exdate(p), e.calendar)) {
          if (auto begin = instant_of(*m)) excluded.insert(*begin);
        }
      }
      for (const auto& [begin, at] : expand(e, *window, excluded)) emit(at, begin);
      continue;
    }
    if (auto span = span_of(e, *e.start); span && overlaps(*span, *window)) emit(*e.start, span->begin);
  }
  return out;
}

}  // namespace pelzan::connectors
