#include "dictation/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/data_file.hpp"
#include "core/runtime.hpp"
#include "dictation/event_log.hpp"
#include "dictation/event_numbers.hpp"
#include "dictation/log.hpp"

namespace pelzan::dictation {

namespace {

EventSummary::Kind kind_of(std::string_view k) {
  using K = EventSummary::Kind;
  if (k == "dictation") return K::Dictation;
  if (k == "select") return K::Select;
  if (k == "dismiss") return K::Dismiss;
  if (k == "respeak") return K::Respeak;
  if (k == "describe") return K::Describe;
  if (k == "delete") return K::Delete;
  if (k == "candidate_pick") return K::CandidatePick;
  if (k == "keyboard_fallback") return K::KeyboardFallback;
  return K::Other;
}

// Splits at "\n", dropping a "\r" before it; calls fn for every line.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A line that is not blank and not a JSON object: skipped, and counted.
bool damaged_line(std::string_view line) {
  if (blank_line(line)) return false;
  auto v = nlohmann::json::parse(line, nullptr, false);
  return v.is_discarded() || !v.is_object();
}

// The damaged lines met by one read: how many, and the number of the first (from 1).
struct DamagedLines {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
};

// `first_line`: the number of the text's first line in the file.
void append_summaries(std::string_view text, std::vector<EventSummary>& out, std::uint64_t first_line,
                      DamagedLines& damaged) {
  std::uint64_t n = first_line;
  for_each_line(text, [&](std::string_view line) {
    if (auto s = summarize_event_line(line)) {
      out.push_back(std::move(*s));
    } else if (damaged_line(line)) {
      if (damaged.count++ == 0) damaged.first = n;
    }
    ++n;
  });
}

// The log is never rewritten for a damaged line: the line is left in the file and only skipped.
void warn_damaged(const std::filesystem::path& file, const DamagedLines& damaged) {
  if (damaged.count == 0) return;
  commands_log().warn("[pelzan] {}: skipped {} damaged line{} (the first is line {}); the file is kept as it is",
                      file.string(), damaged.count, damaged.count == 1 ? "" : "s", damaged.first);
}

struct Cache {
  std::mutex mutex;
  std::filesystem::path file;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t offset = 0;  // bytes taken: up to and including the last line break read
  std::uint64_t lines = 0;   // complete lines taken
  std::string head;          // the first bytes of the file when it was read from the start
  std::vector<EventSummary> events;
  std::uint64_t last_read = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

constexpr std::size_t kHeadBytes = 64;

std::expected<std::string, std::string> read_range(int fd, std::uint64_t from, std::uint64_t size) {
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

std::optional<EventSummary> summarize_event_line(std::string_view line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  const auto kind = v.find("kind");
  if (kind == v.end()) return std::nullopt;
  EventSummary s;
  if (kind->is_string()) {
    s.kind_is_text = true;
    s.kind = kind_of(kind->get_ref<const std::string&>());
  }
  if (auto ts = v.find("ts"); ts != v.end() && non_negative_int(*ts)) s.ts = as_u64(*ts);
  if (auto sid = v.find("sessionId"); sid != v.end() && sid->is_string()) s.session_id = sid->get<std::string>();
  if (auto c = v.find("selectionChars"); c != v.end() && non_negative_int(*c)) s.selection_chars = as_u64(*c);
  if (auto r = v.find("candidateRank"); r != v.end() && r->is_number_integer() && !r->is_number_float())
    s.first_candidate = non_negative_int(*r) && as_u64(*r) == 0;
  if (auto f = v.find("fixMs"); f != v.end() && non_negative_int(*f)) s.fix_ms = as_u64(*f);
  return s;
}

UsageStats compute_usage_stats(std::span<const EventSummary> events, std::int32_t days, std::int64_t now_ms) {
  using K = EventSummary::Kind;
  UsageStats st;
  st.days = days;
  const std::int64_t span = static_cast<std::int64_t>(days) * 86'400'000;
  const std::uint64_t cutoff = now_ms - span < 0 ? 0 : static_cast<std::uint64_t>(now_ms - span);
  std::set<std::string_view> touched;
  std::uint64_t without_session = 0;
  std::vector<std::uint64_t> fix_times;
  for (const auto& e : events) {
    if (!e.kind_is_text || e.ts < cutoff) continue;
    bool fix = false;
    switch (e.kind) {
      case K::Dictation:
        ++st.dictations;
        st.dictated_chars += e.selection_chars;
        break;
      case K::Select:
        ++st.selects;
        break;
      case K::Dismiss:
        ++st.dismisses;
        break;
      case K::Respeak:
        ++st.respeaks;
        fix = true;
        break;
      case K::Describe:
        ++st.describes;
        fix = true;
        break;
      case K::Delete:
        ++st.deletes;
        fix = true;
        break;
      case K::CandidatePick:
        ++st.candidate_picks;
        if (e.first_candidate) ++st.first_candidate_picks;
        fix = true;
        break;
      case K::KeyboardFallback:
        ++st.keyboard_fallbacks;
        break;
      case K::Other:
        continue;
    }
    if (fix || e.kind == K::KeyboardFallback) {
      if (!e.session_id.empty())
        touched.insert(e.session_id);
      else
        ++without_session;
    }
    if (fix) {
      ++st.applied_fixes;
      if (e.fix_ms) fix_times.push_back(*e.fix_ms);
    }
  }
  auto rate = [](std::uint64_t a, std::uint64_t b) -> std::optional<double> {
    if (b == 0) return std::nullopt;
    return static_cast<double>(a) / static_cast<double>(b);
  };
  st.first_candidate_hit_rate = rate(st.first_candidate_picks, st.applied_fixes);
  st.respeak_rate = rate(st.respeaks, st.applied_fixes);
  st.keyboard_fallback_rate = rate(st.keyboard_fallbacks, st.dictations);
  if (st.dictated_chars != 0)
    st.fixes_per_100_chars = static_cast<double>(st.applied_fixes) * 100.0 / static_cast<double>(st.dictated_chars);
  const std::uint64_t gone = without_session + touched.size();
  st.untouched_dictations = st.dictations > gone ? st.dictations - gone : 0;
  st.rapport = rate(st.untouched_dictations, st.dictations);
  if (!fix_times.empty()) {
    std::sort(fix_times.begin(), fix_times.end());
    const std::size_t n = fix_times.size();
    if (n % 2 == 1) {
      st.median_fix_ms = fix_times[n / 2];
    } else {
      const std::uint64_t a = fix_times[n / 2 - 1], b = fix_times[n / 2];
      st.median_fix_ms = a / 2 + b / 2 + (a % 2 + b % 2) / 2;  // floor of the mean without overflow
    }
  }
  return st;
}

std::string usage_stats_json(const UsageStats& s) {
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["days"] = s.days;
  j["dictations"] = s.dictations;
  j["dictatedChars"] = s.dictated_chars;
  j["selects"] = s.selects;
  j["appliedFixes"] = s.applied_fixes;
  j["candidatePicks"] = s.candidate_picks;
  j["firstCandidatePicks"] = s.first_candidate_picks;
  j["respeaks"] = s.respeaks;
  j["describes"] = s.describes;
  j["deletes"] = s.deletes;
  j["dismisses"] = s.dismisses;
  j["keyboardFallbacks"] = s.keyboard_fallbacks;
  j["firstCandidateHitRate"] = opt(s.first_candidate_hit_rate);
  j["medianFixMs"] = s.median_fix_ms ? nlohmann::ordered_json(*s.median_fix_ms) : nlohmann::ordered_json();
  j["respeakRate"] = opt(s.respeak_rate);
  j["keyboardFallbackRate"] = opt(s.keyboard_fallback_rate);
  j["fixesPer100Chars"] = opt(s.fixes_per_100_chars);
  j["untouchedDictations"] = s.untouched_dictations;
  j["rapport"] = opt(s.rapport);
  return j.dump();
}

std::string metrics_json(std::span<const EventSummary> events, std::int64_t now_ms) {
  return "{\"last7\":" + usage_stats_json(compute_usage_stats(events, 7, now_ms)) +
         ",\"last30\":" + usage_stats_json(compute_usage_stats(events, 30, now_ms)) +
         ",\"all\":" + usage_stats_json(compute_usage_stats(events, 36500, now_ms)) + "}";
}

std::vector<EventSummary> read_event_summaries_uncached(const std::filesystem::path& file) {
  std::vector<EventSummary> out;
  auto opened = core::open_data_file_for_reading(file);
  if (!opened) return out;
  auto text = read_range(opened->fd(), 0, std::min<std::uint64_t>(opened->size(), kEventLogMaxBytes));
  if (!text) return out;
  DamagedLines damaged;
  append_summaries(*text, out, 1, damaged);
  warn_damaged(file, damaged);
  return out;
}

std::expected<std::vector<EventSummary>, std::string> read_event_summaries(const std::filesystem::path& file) {
  Cache& c = cache();
  std::lock_guard l(c.mutex);
  c.last_read = 0;
  // A FIFO, device or folder at the path, or another account's file, is not opened for
  // blocking I/O; like a missing or unreadable file it has no events.
  auto opened = core::open_data_file_for_reading(file);
  if (!opened) {
    // Forget what was learnt of an earlier file.
    c.file.clear();
    c.events.clear();
    c.offset = 0;
    c.lines = 0;
    return std::vector<EventSummary>{};
  }
  const int fd = opened->fd();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::vector<EventSummary>{};
  // Nothing past the bound of the log is read.
  const auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kEventLogMaxBytes);

  bool fresh = c.file != file || c.dev != st.st_dev || c.ino != st.st_ino || size < c.offset;
  if (!fresh && !c.head.empty()) {
    auto head = read_range(fd, 0, c.head.size());
    fresh = !head || *head != c.head;
  }
  if (fresh) {
    c.file = file;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.offset = 0;
    c.lines = 0;
    c.head.clear();
    c.events.clear();
  }
  auto tail = read_range(fd, c.offset, size - c.offset);
  if (!tail) return std::vector<EventSummary>{};
  c.last_read = tail->size();
  // Complete lines join the cache; a last line without its break yet counts for this answer only.
  const auto last_break = tail->rfind('\n');
  std::string_view complete;
  std::string_view rest = *tail;
  if (last_break != std::string::npos) {
    complete = std::string_view(*tail).substr(0, last_break);
    rest = std::string_view(*tail).substr(last_break + 1);
    DamagedLines damaged;
    append_summaries(complete, c.events, c.lines + 1, damaged);
    c.lines += static_cast<std::uint64_t>(std::count(complete.begin(), complete.end(), '\n')) + 1;
    c.offset += last_break + 1;
    warn_damaged(file, damaged);
  }
  // The fingerprint: the first bytes of what was taken (re-taken while the file is short).
  if (c.head.size() < kHeadBytes && c.offset > c.head.size()) {
    auto head = read_range(fd, 0, std::min<std::uint64_t>(kHeadBytes, c.offset));
    if (head) c.head = *head;
  }
  std::vector<EventSummary> out = c.events;
  if (!rest.empty()) {
    std::string_view line = rest;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto s = summarize_event_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

std::uint64_t last_metrics_read_bytes() {
  std::lock_guard l(cache().mutex);
  return cache().last_read;
}

std::expected<std::string, std::string> pelzan_metrics() {
  try {
    return core::Runtime::global().run_blocking([]() -> std::expected<std::string, std::string> {
      std::vector<EventSummary> events;
      if (auto dir = config::app_data_dir()) {
        auto read = read_event_summaries(*dir / kEventLogFileName);
        if (!read) return std::unexpected(read.error());
        events = std::move(*read);
      }
      auto now = event_clock()->unix_millis();
      return metrics_json(events, now < 0 ? 0 : now);
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void reset_metrics_cache_for_tests() {
  Cache& c = cache();
  std::lock_guard l(c.mutex);
  c.file.clear();
  c.events.clear();
  c.offset = 0;
  c.lines = 0;
  c.head.clear();
  c.last_read = 0;
}

}  // namespace pelzan::dictation
