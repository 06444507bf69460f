#include "connectors/caldav_text.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "connectors/items.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {

namespace {

struct Tag {
  std::size_t open = 0;   // index of "<"
  std::size_t close = 0;  // index of ">"
  std::string_view inner;  // between "<" and ">"
};

// The next tag at or after `from`.
std::optional<Tag> next_tag(std::string_view xml, std::size_t from) {
  const std::size_t open = xml.find('<', from);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = xml.find('>', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return Tag{open, close, xml.substr(open + 1, close - open - 1)};
}

// The tag's name: up to the first white space or "/" (for a closing tag, after the "/").
std::string_view tag_name(std::string_view inner) {
  std::size_t i = 0;
  while (i < inner.size()) {
    std::size_t next = i;
    const char32_t c = text::next_char(inner, next);
    if (c == U'/' || text::is_white_space(c)) break;
    i = next;
  }
  return inner.substr(0, i);
}

std::string_view local_part(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool skipped_kind(std::string_view inner) {
  return !inner.empty() && (inner.front() == '!' || inner.front() == '?');
}

bool self_closing(std::string_view inner) { return !inner.empty() && inner.back() == '/'; }

std::optional<char32_t> reference_char(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// ---- time ------------------------------------------------------------------------------

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool valid_date(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

struct WallTime {
  int year, month, day, hour, minute, second;
};

// "%Y%m%d" exactly.
std::optional<WallTime> read_date(std::string_view v) {
  WallTime t{};
  if (v.size() != 8 || !digits_at(v, 0, 4, t.year) || !digits_at(v, 4, 2, t.month) || !digits_at(v, 6, 2, t.day)) {
    return std::nullopt;
  }
  if (!valid_date(t.year, t.month, t.day)) return std::nullopt;
  return t;
}

// "%Y%m%dT%H%M%S" exactly.
std::optional<WallTime> read_date_time(std::string_view v) {
  if (v.size() != 15 || v[8] != 'T') return std::nullopt;
  auto t = read_date(v.substr(0, 8));
  if (!t) return std::nullopt;
  if (!digits_at(v, 9, 2, t->hour) || !digits_at(v, 11, 2, t->minute) || !digits_at(v, 13, 2, t->second)) {
    return std::nullopt;
  }
  if (t->hour > 23 || t->minute > 59 || t->second > 59) return std::nullopt;
  return t;
}

tm to_tm(const WallTime& w) {
  tm t{};
  t.tm_year = w.year - 1900;
  t.tm_mon = w.month - 1;
  t.tm_mday = w.day;
  t.tm_hour = w.hour;
  t.tm_min = w.minute;
  t.tm_sec = w.second;
  return t;
}

bool same_wall(const tm& a, const WallTime& w) {
  return a.tm_year == w.year - 1900 && a.tm_mon == w.month - 1 && a.tm_mday == w.day && a.tm_hour == w.hour &&
         a.tm_min == w.minute && a.tm_sec == w.second;
}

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

// The earlier of the instants at which the local clock shows `w`; none when it never does.
std::optional<time_t> local_instant(const WallTime& w) {
  std::optional<time_t> best;
  for (int dst : {0, 1}) {
    tm t = to_tm(w);
    t.tm_isdst = dst;
    const time_t instant = mktime(&t);
    tm back{};
    localtime_r(&instant, &back);
    if (!same_wall(back, w)) continue;
    if (!best || instant < *best) best = instant;
  }
  return best;
}

std::optional<std::string> read_start(std::string_view params, std::string_view raw) {
  const std::string_view value = text::trim(raw);
  const bool all_digits8 =
      value.size() == 8 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (text::ascii_upper(params).find("VALUE=DATE") != std::string::npos || all_digits8) {
    // "VALUE=DATE-TIME" contains the text too; a date-time value then fails the date pattern,
    // as the rule reads.
    auto d = read_date(value);
    if (!d) return std::nullopt;
    char out[48];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", d->year, d->month, d->day);
    return std::string(out);
  }
  if (!value.empty() && value.back() == 'Z') {
    auto t = read_date_time(value.substr(0, value.size() - 1));
    if (!t) return std::nullopt;
    tm utc = to_tm(*t);
    return rfc3339_local(timegm(&utc));
  }
  auto t = read_date_time(value);
  if (!t) return std::nullopt;
  auto instant = local_instant(*t);
  if (!instant) return std::nullopt;
  return rfc3339_local(*instant);
}

}  // namespace

std::string calendar_query_body(std::string_view start, std::string_view end) {
  std::string out =
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data><c:expand start=")";
  out += start;
  out += R"(" end=")";
  out += end;
  out += R"("/></c:calendar-data></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start=")";
  out += start;
  out += R"(" end=")";
  out += end;
  out += R"("/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)";
  return out;
}

std::vector<std::string_view> find_xml_elements(std::string_view xml, std::string_view local_name) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (auto tag = next_tag(xml, at)) {
    at = tag->close + 1;
    const std::string_view inner = tag->inner;
    if (inner.empty() || inner.front() == '/' || skipped_kind(inner)) continue;
    if (local_part(tag_name(inner)) != local_name) continue;
    if (self_closing(inner)) {
      out.push_back(std::string_view());
      continue;
    }
    int depth = 1;
    std::size_t scan = tag->close + 1;
    while (auto inside = next_tag(xml, scan)) {
      scan = inside->close + 1;
      const std::string_view body = inside->inner;
      if (body.empty() || skipped_kind(body)) continue;
      if (body.front() == '/') {
        if (local_part(tag_name(text::trim(body.substr(1)))) == local_name) --depth;
      } else if (!self_closing(body) && local_part(tag_name(body)) == local_name) {
        ++depth;
      }
      if (depth == 0) {
        out.push_back(xml.substr(tag->close + 1, inside->open - tag->close - 1));
        at = inside->close + 1;
        break;
      }
    }
    // Unclosed: nothing recorded; the scan goes on after the opening tag (`at` as set above).
  }
  return out;
}

std::string xml_text(std::string_view raw) {
  std::string_view v = text::trim(raw);
  static constexpr std::string_view kCdata = "<![CDATA[";
  if (v.starts_with(kCdata)) {
    v.remove_prefix(kCdata.size());
    if (v.ends_with("]]>")) v.remove_suffix(3);
    return std::string(v);
  }
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '&') {
      const std::size_t semi = v.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (auto c = reference_char(v.substr(i + 1, semi - i - 1))) {
          text::append_char(out, *c);
          i = semi;
          continue;
        }
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::optional<std::string> find_nested_href(std::string_view xml, std::string_view local_name) {
  const auto outer = find_xml_elements(xml, local_name);
  if (outer.empty()) return std::nullopt;
  const auto hrefs = find_xml_elements(outer.front(), "href");
  if (hrefs.empty()) return std::nullopt;
  std::string href = xml_text(hrefs.front());
  if (href.empty()) return std::nullopt;
  return href;
}

std::vector<CalendarRef> parse_calendar_collections(std::string_view xml) {
  std::vector<CalendarRef> out;
  for (auto response : find_xml_elements(xml, "response")) {
    const auto hrefs = find_xml_elements(response, "href");
    if (hrefs.empty()) continue;
    bool calendar = false;
    for (auto type : find_xml_elements(response, "resourcetype")) {
      if (!find_xml_elements(type, "calendar").empty()) {
        calendar = true;
        break;
      }
    }
    if (!calendar) continue;
    const auto components = find_xml_elements(response, "supported-calendar-component-set");
    if (!components.empty() && text::ascii_upper(components.front()).find("VEVENT") == std::string::npos) continue;
    CalendarRef ref;
    ref.href = xml_text(hrefs.front());
    const auto names = find_xml_elements(response, "displayname");
    if (!names.empty()) {
      std::string name = xml_text(names.front());
      if (!name.empty()) ref.display_name = std::move(name);
    }
    out.push_back(std::move(ref));
  }
  return out;
}

std::string unescape_ics_text(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == 'n' || next == 'N') {
        out.push_back(' ');
        ++i;
        continue;
      }
      if (next == ',' || next == ';' || next == '\\') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::vector<IcsEvent> parse_ics_events(std::string_view input) {
  tzset();
  std::string unfolded;
  unfolded.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;  // CR LF → LF
    unfolded.push_back(input[i]);
  }
  std::string text_value;
  text_value.reserve(unfolded.size());
  for (std::size_t i = 0; i < unfolded.size(); ++i) {
    if (unfolded[i] == '\n' && i + 1 < unfolded.size() && (unfolded[i + 1] == ' ' || unfolded[i + 1] == '\t')) {
      ++i;
      continue;
    }
    text_value.push_back(unfolded[i]);
  }

  std::vector<IcsEvent> out;
  std::vector<std::string> stack;
  std::optional<std::string> summary, start, location;
  std::size_t at = 0;
  while (at <= text_value.size()) {
    std::size_t end = text_value.find('\n', at);
    if (end == std::string::npos) end = text_value.size();
    std::string_view line(text_value.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name_part = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    const std::size_t semi = name_part.find(';');
    const std::string name = text::ascii_upper(name_part.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : name_part.substr(semi + 1);
    if (name == "BEGIN") {
      stack.push_back(text::ascii_upper(value));
      if (stack.back() == "VEVENT") summary.reset(), start.reset(), location.reset();
      continue;
    }
    if (name == "END") {
      if (stack.empty()) continue;
      const std::string popped = std::move(stack.back());
      stack.pop_back();
      if (popped == "VEVENT") {
        if (summary && start) out.push_back({*summary, *start, location});
        summary.reset(), start.reset(), location.reset();
      }
      continue;
    }
    if (stack.empty() || stack.back() != "VEVENT") continue;
    if (name == "SUMMARY") {
      std::string s = compact_snippet(unescape_ics_text(value), 160);
      summary = s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
    } else if (name == "LOCATION") {
      std::string s = compact_snippet(unescape_ics_text(value), 80);
      location = s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
    } else if (name == "DTSTART") {
      start = read_start(params, value);
    }
  }
  return out;
}

std::string caldav_utc_stamp(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char out[80];
  std::snprintf(out, sizeof out, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}

}  // namespace pelzan::connectors
