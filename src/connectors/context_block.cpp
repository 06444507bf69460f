#include "connectors/context_block.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "connectors/items.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {
namespace {

using namespace std::chrono;

// Characters without any case mapping that dictated Chinese, Japanese and Korean text is made
// of: general punctuation, the CJK, kana, Hangul and Yi blocks, full-width punctuation.
bool is_caseless(char32_t c) {
  return (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF01 && c <= 0xFF20);
}

// Full lower-casing into `out` (its buffer reused). Text of ASCII and caseless characters only
// (most titles) takes the short way, which gives the same text.
void lower_into(std::string& out, std::string_view s) {
  out.resize(s.size());
  char* to = out.data();
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      to[i++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      continue;
    }
    const std::size_t start = i;
    const char32_t c = text::next_char(s, i);
    if (c == 0xFFFD || !is_caseless(c)) {
      out = text::lower(s);
      return;
    }
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(i), to + start);
  }
}

std::string lower_text(std::string_view s) {
  std::string out;
  lower_into(out, s);
  return out;
}

bool is_short_term_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The pairs of neighbouring bytes of the text, so most candidates are refused without a search.
class BytePairs {
 public:
  explicit BytePairs(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) seen_.set(key(s[i], s[i + 1]));
  }
  // False only when the lower-cased form of `raw` cannot occur in the text: its first two bytes,
  // when ASCII, are lower-cased on their own by any case mapping.
  bool may_contain_lowered(std::string_view raw) const {
    if (raw.size() < 2) return true;
    const auto a = static_cast<unsigned char>(raw[0]);
    const auto b = static_cast<unsigned char>(raw[1]);
    if (a >= 0x80 || b >= 0x80) return true;
    return seen_.test(key(static_cast<char>(std::tolower(a)), static_cast<char>(std::tolower(b))));
  }
  bool may_contain(std::string_view needle) const {
    if (needle.size() < 2) return true;
    return seen_.test(key(needle[0], needle[1])) &&
           seen_.test(key(needle[needle.size() - 2], needle[needle.size() - 1]));
  }

 private:
  static std::size_t key(char a, char b) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8) | static_cast<unsigned char>(b);
  }
  std::bitset<65536> seen_;
};

struct Match {
  const ContextSource* source;
  const Item* item;
  std::size_t score;
};

// Appends `v` (not negative) in exactly `width` digits.
void put_digits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

std::string two(int v) {
  std::string out;
  put_digits(out, v, 2);
  return out;
}

std::string local_rfc3339(const tm& t) {
  const long offset = t.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  std::string out;
  out.reserve(25);
  put_digits(out, t.tm_year + 1900, 4);
  out += '-';
  put_digits(out, t.tm_mon + 1, 2);
  out += '-';
  put_digits(out, t.tm_mday, 2);
  out += 'T';
  put_digits(out, t.tm_hour, 2);
  out += ':';
  put_digits(out, t.tm_min, 2);
  out += ':';
  put_digits(out, t.tm_sec, 2);
  out += offset < 0 ? '-' : '+';
  put_digits(out, abs_offset / 3600, 2);
  out += ':';
  put_digits(out, (abs_offset % 3600) / 60, 2);
  return out;
}

bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date(int y, int m, int d) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const int days = kDays[static_cast<std::size_t>(m - 1)] + (m == 2 && leap_year(y) ? 1 : 0);
  return d <= days;
}

// "%Y-%m-%d" with nothing before or after it.
std::optional<year_month_day> parse_plain_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, m) || !read_digits(s, 8, 2, d)) return std::nullopt;
  if (!valid_date(y, m, d)) return std::nullopt;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
}

year_month_day local_date(core::WallTime when) {
  const time_t t = system_clock::to_time_t(when);
  tm parts{};
  localtime_r(&t, &parts);
  return year_month_day{year{parts.tm_year + 1900}, month{static_cast<unsigned>(parts.tm_mon + 1)},
                        day{static_cast<unsigned>(parts.tm_mday)}};
}

std::vector<Match> find_mentions(std::string_view text_value, const std::vector<ContextSource>& sources) {
  const std::string lowered = lower_text(text_value);
  const BytePairs pairs(lowered);
  std::vector<Match> matches;
  std::string title;
  for (const auto& source : sources) {
    for (const auto& item : source.items) {
      if (item.kind == ItemKind::Event) continue;
      std::size_t score = 0;
      const auto consider = [&](std::string_view candidate) {
        if (candidate.empty() || candidate.size() > lowered.size() || !pairs.may_contain(candidate)) return;
        if (lowered.find(candidate) == std::string::npos) return;
        if (!is_matchable_term(candidate)) return;
        score = std::max(score, text::count_chars(candidate));
      };
      const std::string_view raw = item.title;
      const auto raw_slash = item.kind == ItemKind::Repo ? raw.rfind('/') : std::string_view::npos;
      if (!pairs.may_contain_lowered(raw) &&
          (raw_slash == std::string_view::npos || !pairs.may_contain_lowered(raw.substr(raw_slash + 1)))) {
        continue;
      }
      lower_into(title, item.title);
      consider(title);
      if (item.kind == ItemKind::Repo) {
        const auto slash = title.rfind('/');
        if (slash != std::string::npos) consider(std::string_view(title).substr(slash + 1));
      }
      if (score > 0) matches.push_back({&source, &item, score});
    }
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
  return matches;
}

std::vector<std::string> mentioned_lines(const std::vector<Match>& matches,
                                         std::unordered_set<std::string>& used_titles) {
  std::vector<std::string> lines;
  for (const auto& match : matches) {
    if (lines.size() >= kMentionedLineLimit) break;
    std::string key = lower_text(match.item->title);
    if (used_titles.contains(key)) continue;
    used_titles.insert(std::move(key));
    std::string line = "- " + match.source->label + " " + std::string(item_kind_label(match.item->kind)) + "「" +
                       match.item->title + "」";
    std::optional<std::string> detail;
    if (match.source->detail_reader) detail = match.source->detail_reader(*match.item);
    if (!detail) detail = match.item->detail;
    if (detail && !detail->empty()) line += "：" + compact_snippet(*detail, kMentionedDetailLimit);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> schedule_lines(const std::vector<ContextSource>& sources, core::WallTime now) {
  const auto earliest = now - seconds{3'600};
  const auto latest = now + seconds{129'600};
  const year_month_day today = local_date(now);
  const year_month_day tomorrow{sys_days{today} + days{1}};
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& source : sources) {
    for (const auto& item : source.items) {
      if (item.kind != ItemKind::Event || !item.start) continue;
      std::string when;
      std::string key;
      if (auto instant = parse_rfc3339(*item.start)) {
        if (*instant < earliest || *instant > latest) continue;
        const time_t t = system_clock::to_time_t(time_point_cast<seconds>(*instant));
        tm parts{};
        localtime_r(&t, &parts);
        when = two(parts.tm_mon + 1) + "-" + two(parts.tm_mday) + " " + two(parts.tm_hour) + ":" + two(parts.tm_min);
        key = local_rfc3339(parts);
      } else if (auto date = parse_plain_date(*item.start)) {
        if (*date != today && *date != tomorrow) continue;
        when = two(static_cast<int>(static_cast<unsigned>(date->month()))) + "-" +
               two(static_cast<int>(static_cast<unsigned>(date->day()))) + " 全天";
        key = *item.start + "T00";
      } else {
        continue;
      }
      std::string line = "- " + when + " " + item.title;
      if (item.detail) line += "（" + *item.detail + "）";
      entries.emplace_back(std::move(key), std::move(line));
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size() && lines.size() < kScheduleLineLimit; ++i) {
    if (i > 0 && entries[i].second == entries[i - 1].second) continue;
    lines.push_back(entries[i].second);
  }
  return lines;
}

std::optional<std::string_view> offered_name(const Item& item) {
  switch (item.kind) {
    case ItemKind::Note:
    case ItemKind::Page:
    case ItemKind::Team:
      return std::string_view(item.title);
    case ItemKind::Repo: {
      const std::string_view title = item.title;
      const auto slash = title.rfind('/');
      return slash == std::string_view::npos ? title : title.substr(slash + 1);
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::string_view> collect_names(const std::vector<ContextSource>& sources,
                                            std::unordered_set<std::string> used) {
  std::vector<std::string_view> names;
  std::vector<std::size_t> cursors(sources.size(), 0);
  bool took = true;
  while (took && names.size() < kNameLimit) {
    took = false;
    for (std::size_t s = 0; s < sources.size() && names.size() < kNameLimit; ++s) {
      const auto items = sources[s].items;
      auto& cursor = cursors[s];
      while (cursor < items.size()) {
        const Item& item = items[cursor++];
        const auto name = offered_name(item);
        if (!name || !is_matchable_term(*name) || text::count_chars(*name) > kNameLengthLimit) continue;
        std::string key = lower_text(*name);
        if (!used.insert(std::move(key)).second) continue;
        names.push_back(*name);
        took = true;
        break;
      }
    }
  }
  return names;
}

class BlockWriter {
 public:
  BlockWriter() : block_("\n\n"), length_(2) {
    block_ += kContextHeader;
    length_ += text::count_chars(kContextHeader);
  }
  void append(std::string_view piece) { append(piece, text::count_chars(piece)); }
  void append(std::string_view piece, std::size_t piece_length) {
    if (length_ + piece_length + 1 > kContextBlockLimit) return;
    block_ += '\n';
    block_ += piece;
    length_ += piece_length + 1;
  }
  std::size_t length() const { return length_; }
  std::string take() { return std::move(block_); }

 private:
  std::string block_;
  std::size_t length_;
};

}  // namespace

std::string_view item_kind_label(ItemKind kind) {
  switch (kind) {
    case ItemKind::Note: return "笔记";
    case ItemKind::Page: return "页面";
    case ItemKind::Issue: return "任务";
    case ItemKind::Repo: return "仓库";
    case ItemKind::Team: return "团队";
    case ItemKind::Reminder: return "提醒";
    case ItemKind::Event: return "";
  }
  return "";
}

bool is_matchable_term(std::string_view term) {
  const std::string_view trimmed = text::trim(term);
  if (trimmed.empty()) return false;
  bool letter = false;
  bool short_term = false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = text::next_char(trimmed, i);
    ++count;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAA && text::is_alphabetic(c))) letter = true;
    if (is_short_term_char(c)) short_term = true;
  }
  return letter && count >= (short_term ? 2u : 3u);
}

std::optional<core::WallTime> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, mo) || !read_digits(s, 8, 2, d) ||
      !read_digits(s, 11, 2, h) || !read_digits(s, 14, 2, mi) || !read_digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t begin = at;
    long long nanos = 0;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (at == begin) return std::nullopt;
    while (digits < 9) {
      nanos *= 10;
      ++digits;
    }
    fraction = nanoseconds{nanos};
  }
  if (at >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (at + 6 != s.size() || s[at + 3] != ':' || !read_digits(s, at + 1, 2, oh) || !read_digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Counted in 64-bit seconds, which hold every four-digit year; the wall clock does not (a
  // date it cannot hold is no instant, like an unreadable one).
  const sys_days date{year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}};
  const std::int64_t unix_seconds = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86'400 +
                                    h * 3'600 + mi * 60 + sec - offset.count();
  return core::wall_time_from_unix(unix_seconds, fraction.count());
}

std::optional<std::string> build_connector_context(std::string_view text_value,
                                                   const std::vector<ContextSource>& sources, core::WallTime now) {
  std::unordered_set<std::string> used_titles;
  const std::vector<std::string> mentioned = mentioned_lines(find_mentions(text_value, sources), used_titles);
  const std::vector<std::string> schedule = schedule_lines(sources, now);
  const std::vector<std::string_view> names = collect_names(sources, used_titles);
  if (mentioned.empty() && schedule.empty() && names.empty()) return std::nullopt;

  BlockWriter block;
  if (!mentioned.empty()) {
    block.append("这段话提到的条目：");
    for (const auto& line : mentioned) block.append(line);
  }
  if (!schedule.empty()) {
    block.append("近期日程：");
    for (const auto& line : schedule) block.append(line);
  }
  if (!names.empty()) {
    const std::size_t room = block.length() >= kContextBlockLimit - 1 ? 0 : kContextBlockLimit - 1 - block.length();
    std::string line = "可能出现的名称：";
    std::size_t length = text::count_chars(line);
    std::size_t taken = 0;
    for (const auto name : names) {
      const std::size_t added = text::count_chars(name) + (taken > 0 ? 1 : 0);
      if (length + added > room) break;
      if (taken > 0) line += "、";
      line += name;
      length += added;
      ++taken;
    }
    if (taken > 0) block.append(line, length);
  }
  return block.take();
}

}  // namespace pelzan::connectors
