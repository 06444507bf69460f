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
#include <numeric>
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
// never does (clocks set forward over it). The clock shows it at the wall time less one of the
// offsets from UTC in effect within a day of it, each tried. (mktime is not asked: told
// whether daylight saving is on, it searches years of the zone's history for such a time when
// the zone has none nearby, and that costs a calendar's series dearly.)
std::optional<std::int64_t> local_instant(const icaltimetype& t) {
  const tm wall = wall_tm(t);
  tm fields = wall;
  const std::int64_t as_utc = static_cast<std::int64_t>(timegm(&fields));
  long offsets[5];
  int known = 0;
  for (std::int64_t shift : {-86'400, -43'200, 0, 43'200, 86'400}) {
    const time_t probe = static_cast<time_t>(as_utc + shift);
    tm local{};
    if (localtime_r(&probe, &local) == nullptr) continue;
    if (std::find(offsets, offsets + known, local.tm_gmtoff) == offsets + known) offsets[known++] = local.tm_gmtoff;
  }
  std::optional<std::int64_t> best;
  for (int i = 0; i < known; ++i) {
    const time_t instant = static_cast<time_t>(as_utc - offsets[i]);
    tm back{};
    if (localtime_r(&instant, &back) == nullptr || !same_wall(back, wall)) continue;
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

// ---- recurrence rules ----------------------------------------------------------------------

// A wall time (the fields as the clock of its zone shows them) as seconds counted as if that
// clock never changed (UTC's arithmetic), and back; the result keeps the zone and the kind of
// `like`.
std::int64_t wall_seconds(const icaltimetype& t) {
  tm w = wall_tm(t);
  return static_cast<std::int64_t>(timegm(&w));
}

tm wall_fields(std::int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  tm w{};
  gmtime_r(&at, &w);
  return w;
}

icaltimetype wall_time(std::int64_t seconds, const icaltimetype& like) {
  const tm w = wall_fields(seconds);
  icaltimetype t = like;
  t.year = w.tm_year + 1900;
  t.month = w.tm_mon + 1;
  t.day = w.tm_mday;
  if (!t.is_date) {
    t.hour = w.tm_hour;
    t.minute = w.tm_min;
    t.second = w.tm_sec;
  }
  return t;
}

bool listed(const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// A rule of FREQ, INTERVAL, COUNT, UNTIL and WKST only.
bool plain_rule(const icalrecurrencetype& r) {
  return !listed(r.by_second) && !listed(r.by_minute) && !listed(r.by_hour) && !listed(r.by_day) &&
         !listed(r.by_month_day) && !listed(r.by_year_day) && !listed(r.by_week_no) && !listed(r.by_month) &&
         !listed(r.by_set_pos) && r.rscale == nullptr;
}

// Whether a day (its wall midnight in seconds) may hold an occurrence of a rule by its BY parts
// of the day (month, day of the month or of the year, weekday): every occurrence's date has
// them, whatever the frequency.
bool day_may_match(const icalrecurrencetype& r, std::int64_t midnight) {
  const tm w = wall_fields(midnight);
  const int y = w.tm_year + 1900, m = w.tm_mon + 1, d = w.tm_mday, year_day = w.tm_yday + 1;
  const auto any_of_list = [](const short* values, int size, auto&& match) {
    if (!listed(values)) return true;
    for (int i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      if (match(values[i])) return true;
    return false;
  };
  const int in_month = icaltime_days_in_month(m, y);
  const int in_year = icaltime_days_in_year(y);
  return any_of_list(r.by_month, ICAL_BY_MONTH_SIZE, [&](short v) { return v == m; }) &&
         any_of_list(r.by_month_day, ICAL_BY_MONTHDAY_SIZE,
                     [&](short v) { return v == d || (v < 0 && in_month + 1 + v == d); }) &&
         any_of_list(r.by_year_day, ICAL_BY_YEARDAY_SIZE,
                     [&](short v) { return v == year_day || (v < 0 && in_year + 1 + v == year_day); }) &&
         any_of_list(r.by_day, ICAL_BY_DAY_SIZE, [&](short v) {
           // libical counts the weekdays from 1, Sunday.
           return static_cast<int>(icalrecurrencetype_day_day_of_week(v)) == w.tm_wday + 1;
         });
}

// The occurrences of a series that overlap the window, by begin, at most kIcsOccurrenceLimit,
// without the excluded begins.
class Expansion {
 public:
  Expansion(const Event& e, const IcsWindow& window, const std::set<std::int64_t>& excluded, std::size_t& steps)
      : e_(e), window_(window), excluded_(excluded), steps_(steps) {
    seed_ = e.start->time;
    if (e.start->zone != nullptr) seed_ = icaltime_set_timezone(&seed_, e.start->zone);
    longest_ = e.start->time.is_date ? (e.days + 1) * 86'400 : e.seconds;
  }

  std::map<std::int64_t, Moment> run() {
    consider(*e_.start);
    for (icalproperty* p = icalcomponent_get_first_property(e_.component, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(e_.component, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq == ICAL_NO_RECURRENCE) continue;
      if (plain_rule(rule)) computed(rule);
      else stepped(rule);
    }
    for (icalproperty* p = icalcomponent_get_first_property(e_.component, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(e_.component, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
      const icaltimetype t = icaltime_is_null_time(value.time) ? value.period.start : value.time;
      if (auto m = moment_of(p, t, e_.calendar)) consider(*m);
    }
    while (out_.size() > kIcsOccurrenceLimit) out_.erase(std::prev(out_.end()));
    return std::move(out_);
  }

 private:
  void consider(const Moment& at) {
    if (auto begin = instant_of(at)) consider(at, *begin);
  }
  // An occurrence whose begin is known.
  void consider(const Moment& at, std::int64_t begin) {
    const Span span{begin, at.time.is_date ? local_day_start(at.time, e_.days) : begin + e_.seconds};
    if (!overlaps(span, window_) || excluded_.contains(begin)) return;
    out_.emplace(begin, at);
  }

  bool full() const { return out_.size() >= kIcsOccurrenceLimit; }

  // The wall time before which no occurrence overlaps the window: its longest span and a day
  // (more than any zone's offset from UTC, and the floating clock's) before the window's start.
  std::int64_t earliest_wall() const { return window_.start - longest_ - 86'400; }

  // One occurrence computed from a wall time: ended once the rule ends there (UNTIL, the end
  // of the wall clock's years, the window's end); unshown when the clock never shows it.
  enum class Taken { kEnded, kShown, kUnshown };
  Taken take(const icaltimetype& t, const icalrecurrencetype& rule) {
    if (t.year > kLastWallYear) return Taken::kEnded;
    if (!icaltime_is_null_time(rule.until) && icaltime_compare(t, rule.until) > 0) return Taken::kEnded;
    const Moment at{t, e_.start->zone};
    const auto begin = instant_of(at);
    if (begin && *begin >= window_.end) return Taken::kEnded;
    ++steps_;
    if (!begin) return Taken::kUnshown;
    consider(at, *begin);
    return Taken::kShown;
  }

  // A rule without BY parts: one occurrence per period at DTSTART's wall time (a month or year
  // without DTSTART's day has none, and it is not counted), the periods before the window
  // skipped by arithmetic, their occurrences counted against COUNT.
  void computed(const icalrecurrencetype& rule) {
    const std::int64_t interval = std::max<short>(rule.interval, 1);
    const std::int64_t count = rule.count > 0 ? rule.count : -1;
    const icaltimetype& first = e_.start->time;
    std::int64_t unit = 0;
    switch (rule.freq) {
      case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
      case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
      case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
      case ICAL_DAILY_RECURRENCE: unit = 86'400; break;
      case ICAL_WEEKLY_RECURRENCE: unit = 7 * 86'400; break;
      case ICAL_MONTHLY_RECURRENCE:
      case ICAL_YEARLY_RECURRENCE: return by_months(rule, (rule.freq == ICAL_MONTHLY_RECURRENCE ? 1 : 12) * interval, count);
      default: return;
    }
    // A date repeated within a day is no series of dates: only DTSTART shows.
    if (first.is_date && unit < 86'400) return;
    const std::int64_t step = unit * interval;
    // Periods shorter than a day pass on the zone's clock as on UTC's (libical steps them so):
    // an hour that the clocks skip is not skipped by them.
    if (unit < 86'400 && e_.start->zone != nullptr) {
      const auto base = instant_of(*e_.start);
      if (!base) return;
      std::int64_t n = std::max<std::int64_t>(0, (window_.start - longest_ - *base) / step);
      for (; !full() && (count < 0 || n < count); ++n) {
        icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(*base + n * step), 0, e_.start->zone);
        t = icaltime_set_timezone(&t, e_.start->zone);
        if (take(t, rule) == Taken::kEnded) break;
      }
      return;
    }
    const std::int64_t base = wall_seconds(first);
    std::int64_t n = std::max<std::int64_t>(0, (earliest_wall() - base) / step);
    // A floating series of periods shorter than a day begins at the first period whose span
    // can reach the window, found on the local clock instead of stepped to.
    const bool local_clock = unit < 86'400 && !first.is_date;
    if (local_clock) n = std::max(n, first_on_local_clock(base, step));
    for (; !full() && (count < 0 || n < count); ++n) {
      const Taken taken = take(wall_time(base + n * step, seed_), rule);
      if (taken == Taken::kEnded) break;
      // The wall times the clocks skip (they are counted, and never show) are passed over.
      if (local_clock && taken == Taken::kUnshown) n = after_skipped(base, step, n) - 1;
    }
  }

  // The first n after `skipped` whose wall time shows on the local clock: searched for by halves
  // over the day after it (the clocks skip an hour or so at a time).
  std::int64_t after_skipped(std::int64_t base, std::int64_t step, std::int64_t skipped) {
    const auto shows = [&](std::int64_t n) {
      ++steps_;
      return local_instant(wall_time(base + n * step, seed_)).has_value();
    };
    std::int64_t low = skipped + 1;
    std::int64_t high = skipped + std::max<std::int64_t>(1, 86'400 / step);
    if (!shows(high)) return high;
    while (low < high) {
      const std::int64_t mid = low + (high - low) / 2;
      if (shows(mid)) high = mid;
      else low = mid + 1;
    }
    return low;
  }

  // Whether a floating wall time begins at or after `from` on the local clock; one the clocks
  // skip counts as doing so (the search then ends no later than it should).
  bool reaches(std::int64_t wall, std::int64_t from) {
    ++steps_;
    const auto begin = local_instant(wall_time(wall, seed_));
    return !begin || *begin >= from;
  }

  // The first n whose wall time `base + n * step` begins at or after the window's start less
  // the longest span. The local clock's reading at that instant is the answer's wall time, unless
  // the clock shows that reading twice and the instant is its second showing: then the wall
  // times up to the end of the repeated stretch begin before it, and the first that does not
  // is searched for by halves over the day after the reading (a handful of steps).
  std::int64_t first_on_local_clock(std::int64_t base, std::int64_t step) {
    const std::int64_t from = window_.start - longest_;
    const time_t at = static_cast<time_t>(from);
    tm local{};
    if (localtime_r(&at, &local) == nullptr) return 0;
    const std::int64_t reading = static_cast<std::int64_t>(timegm(&local));
    const auto index_at = [&](std::int64_t wall) {
      return wall <= base ? std::int64_t{0} : (wall - base + step - 1) / step;
    };
    std::int64_t low = index_at(reading);
    ++steps_;
    if (local_instant(wall_time(reading, seed_)) == from) return low;
    std::int64_t high = index_at(reading + 86'400);
    if (!reaches(base + high * step, from)) return high;
    while (low < high) {
      const std::int64_t mid = low + (high - low) / 2;
      if (reaches(base + mid * step, from)) high = mid;
      else low = mid + 1;
    }
    return low;
  }

  void by_months(const icalrecurrencetype& rule, std::int64_t months, std::int64_t count) {
    const icaltimetype& first = e_.start->time;
    const std::int64_t base = std::int64_t{first.year} * 12 + first.month - 1;
    const auto has_day = [&](std::int64_t k) {
      const std::int64_t at = base + k * months;
      return first.day <= icaltime_days_in_month(static_cast<int>(at % 12) + 1, static_cast<int>(at / 12));
    };
    const tm from = wall_fields(earliest_wall());
    std::int64_t k = std::max<std::int64_t>(0, (std::int64_t{from.tm_year + 1900} * 12 + from.tm_mon - base) / months);
    // The occurrences the periods skipped held: every period holds one when DTSTART's day is in
    // every month; else those of the months that have that day (a few thousand at most).
    std::int64_t held = k;
    if (count >= 0 && first.day > 28) {
      held = 0;
      for (std::int64_t i = 0; i < k && held < count; ++i) held += has_day(i);
    }
    for (; !full() && (count < 0 || held < count); ++k) {
      if (!has_day(k)) continue;
      const std::int64_t at = base + k * months;
      icaltimetype t = seed_;
      t.year = static_cast<int>(at / 12);
      t.month = static_cast<int>(at % 12) + 1;
      if (take(t, rule) == Taken::kEnded) break;
      ++held;
    }
  }

  // A rule with BY parts, stepped by libical.
  void stepped(const icalrecurrencetype& rule) {
    // libical searches for the next match candidate by candidate, each a period of the rule:
    // for a rule of seconds whose parts rarely match, that is millions of candidates per match.
    const bool under_a_day = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                             rule.freq == ICAL_HOURLY_RECURRENCE;
    if (under_a_day) return;
    // Nor is a rule whose parts let no day near the window match handed to that search, which
    // would go on to the end of its years.
    // After the last day that may match, the search is not begun: the time of day its last
    // occurrence may take (the latest of the BY parts of the time, or DTSTART's) ends it.
    std::optional<std::int64_t> last;
    if (longest_ <= 366 * 86'400 && rule.rscale == nullptr) {
      for (std::int64_t day = earliest_wall() - 86'400; day <= window_.end + 2 * 86'400; day += 86'400)
        if (day_may_match(rule, day)) last = day - day % 86'400;
      if (!last) return;
      const icaltimetype& t = e_.start->time;
      const auto latest = [](const short* values, int size, int fallback) {
        int most = -1;
        for (int i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) most = std::max<int>(most, values[i]);
        return most < 0 ? fallback : most;
      };
      if (!t.is_date)
        *last += latest(rule.by_hour, ICAL_BY_HOUR_SIZE, t.hour) * 3600 +
                 latest(rule.by_minute, ICAL_BY_MINUTE_SIZE, t.minute) * 60 +
                 latest(rule.by_second, ICAL_BY_SECOND_SIZE, t.second);
    }
    std::unique_ptr<icalrecur_iterator, IteratorFree> it(icalrecur_iterator_new(rule, seed_));
    if (!it) return;
    const Moment& first = *e_.start;
    // Without a count the iterator may start near the window instead of at DTSTART (libical
    // restarts an INTERVAL's count there, so only for rules of every period).
    if (rule.count == 0 && rule.interval <= 1) {
      icaltimetype from =
          icaltime_from_timet_with_zone(static_cast<time_t>(window_.start - longest_ - 86'400), first.time.is_date,
                                        first.zone != nullptr ? first.zone : icaltimezone_get_utc_timezone());
      if (first.zone == nullptr) from.zone = nullptr;  // a floating series: a day early is early enough
      if (icaltime_compare(from, seed_) > 0) icalrecur_iterator_set_start(it.get(), from);
    } else if (const Jump jump = jump_chunks(rule, it); jump == Jump::kEnded) {
      return;
    } else if (jump == Jump::kNone) {
      // From DTSTART: a rule whose periods up to the window are more than the steps allowed is
      // left before its first step (each period takes at least one).
      const std::int64_t interval = std::max<short>(rule.interval, 1);
      std::int64_t period = 86'400;
      if (rule.freq == ICAL_WEEKLY_RECURRENCE) period = 7 * 86'400;
      if (rule.freq == ICAL_MONTHLY_RECURRENCE) period = 28 * 86'400;
      if (rule.freq == ICAL_YEARLY_RECURRENCE) period = 365 * 86'400;
      const std::int64_t periods = (earliest_wall() - wall_seconds(first.time)) / (period * interval);
      if (periods > static_cast<std::int64_t>(kIcsRuleStepLimit)) return;
    }
    for (std::size_t step = 0; step < kIcsRuleStepLimit && !full(); ++step) {
      icaltimetype next = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(next) || next.year > kLastWallYear) break;
      ++steps_;
      const Moment at{next, first.zone};
      auto begin = instant_of(at);
      if (begin && *begin >= window_.end) break;
      if (begin) consider(at, *begin);
      if (last && wall_seconds(next) >= *last) break;
    }
  }

  // A daily or weekly rule whose BY parts give every chunk of its periods the same occurrences
  // (times of the day and weekdays only: no months, days of the month or year, week numbers) is
  // not stepped to the window from DTSTART: the occurrences of its first two chunks are stepped
  // and counted, those of the whole chunks up to the window counted from them by arithmetic
  // against COUNT, and libical starts again at the first occurrence of the chunk that reaches
  // the window (the second chunk's first, whole chunks later), with what is left of COUNT and
  // the parts it took from DTSTART written out as that occurrence has them. A chunk is INTERVAL
  // periods (for a daily rule by weekdays, the least number of them that is whole weeks too).
  enum class Jump { kNone, kJumped, kEnded };
  Jump jump_chunks(const icalrecurrencetype& rule, std::unique_ptr<icalrecur_iterator, IteratorFree>& it) {
    const bool daily = rule.freq == ICAL_DAILY_RECURRENCE;
    if (!daily && rule.freq != ICAL_WEEKLY_RECURRENCE) return Jump::kNone;
    if (listed(rule.by_month) || listed(rule.by_month_day) || listed(rule.by_year_day) || listed(rule.by_week_no) ||
        rule.rscale != nullptr) {
      return Jump::kNone;
    }
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return Jump::kNone;
    const icaltimetype& first = e_.start->time;
    const std::int64_t interval = std::max<short>(rule.interval, 1);
    std::int64_t days = daily ? interval : 7 * interval;
    if (daily && listed(rule.by_day)) days = interval * 7 / std::gcd<std::int64_t>(interval, 7);
    const std::int64_t chunk = days * 86'400;
    // The wall midnight that begins DTSTART's period (its day, or its week from WKST).
    std::int64_t begin = wall_seconds(first);
    begin -= ((begin % 86'400) + 86'400) % 86'400;
    if (!daily) {
      const int week_start = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
      begin -= ((wall_fields(begin).tm_wday + 1 - week_start + 7) % 7) * 86'400;
    }
    std::int64_t chunks = (earliest_wall() - begin) / chunk;
    if (chunks < 3) return Jump::kNone;
    icalrecurrencetype open = rule;
    open.count = 0;
    open.until = icaltime_null_time();
    std::unique_ptr<icalrecur_iterator, IteratorFree> probe(icalrecur_iterator_new(open, seed_));
    if (!probe) return Jump::kNone;
    std::int64_t in_first = 0, in_second = 0;
    icaltimetype second{};
    for (std::size_t step = 0;; ++step) {
      if (step == kIcsRuleStepLimit) return Jump::kNone;
      const icaltimetype next = icalrecur_iterator_next(probe.get());
      if (icaltime_is_null_time(next)) break;
      ++steps_;
      const std::int64_t wall = wall_seconds(next);
      if (wall >= begin + 2 * chunk) break;
      if (wall < begin + chunk) {
        ++in_first;
      } else if (in_second++ == 0) {
        second = next;
      }
    }
    // No occurrence after the first chunk: none near the window.
    if (in_second == 0) return Jump::kEnded;
    // The chunk to start at, one earlier when its first occurrence is a zone's wall time the
    // clocks skip (libical would move it, and every occurrence after it, past the skipped hour).
    icaltimetype start{};
    for (;; --chunks) {
      if (chunks < 2) return Jump::kNone;
      start = wall_time(wall_seconds(second) + (chunks - 1) * chunk, second);
      if (e_.start->zone == nullptr || start.is_date) break;
      const icaltimetype back = icaltime_from_timet_with_zone(icaltime_as_timet_with_zone(start, e_.start->zone), 0,
                                                              e_.start->zone);
      if (wall_seconds(back) == wall_seconds(start)) break;
    }
    // COUNT spent before that chunk: none of the occurrences is near the window.
    const std::int64_t held = in_first + (chunks - 1) * in_second;
    if (rule.count > 0 && held >= rule.count) return Jump::kEnded;
    icalrecurrencetype later = rule;
    if (rule.count > 0) later.count = static_cast<int>(rule.count - held);
    const auto only = [](short* values, int value) {
      values[0] = static_cast<short>(value);
      values[1] = ICAL_RECURRENCE_ARRAY_MAX;
    };
    if (!first.is_date) {
      if (!listed(later.by_hour)) only(later.by_hour, second.hour);
      if (!listed(later.by_minute)) only(later.by_minute, second.minute);
      if (!listed(later.by_second)) only(later.by_second, second.second);
    }
    if (!daily && !listed(later.by_day)) only(later.by_day, icaltime_day_of_week(second));
    it.reset(icalrecur_iterator_new(later, start));
    return it ? Jump::kJumped : Jump::kEnded;
  }

  const Event& e_;
  const IcsWindow& window_;
  const std::set<std::int64_t>& excluded_;
  std::size_t& steps_;
  icaltimetype seed_{};
  std::int64_t longest_ = 0;
  std::map<std::int64_t, Moment> out_;
};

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

std::vector<IcsEvent> parse_ics_events(std::string_view input, const std::optional<IcsWindow>& window, IcsCost* cost) {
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
      std::size_t steps = 0;
      for (const auto& [begin, at] : Expansion(e, *window, excluded, steps).run()) emit(at, begin);
      if (cost != nullptr) cost->rule_steps += steps;
      continue;
    }
    if (auto span = span_of(e, *e.start); span && overlaps(*span, *window)) emit(*e.start, span->begin);
  }
  return out;
}

}  // namespace pelzan::connectors
