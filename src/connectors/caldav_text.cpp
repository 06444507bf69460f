#include "connectors/caldav_text.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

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
