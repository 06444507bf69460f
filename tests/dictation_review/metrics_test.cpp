// The usage statistics: the Part's tables, and the cache that reads only what was appended.
#include "support.hpp"

namespace pelzan::dictation::testing {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

std::string ev(const char* kind, Json extra = Json::object(), std::optional<std::int64_t> ts = kNow - 1000) {
  Json e = extra;
  e["kind"] = kind;
  if (ts) e["ts"] = *ts;
  return e.dump();
}

std::vector<EventSummary> events(std::initializer_list<std::string> lines) {
  std::vector<EventSummary> out;
  for (const auto& l : lines)
    if (auto s = summarize_event_line(l)) out.push_back(*s);
  return out;
}

Json stats(const std::vector<EventSummary>& e, int days = 36500) {
  return Json::parse(usage_stats_json(compute_usage_stats(e, days, kNow)));
}

TEST(UsageStatsTest, EmptyLog) {
  const auto j = nlohmann::ordered_json::parse(metrics_json({}, kNow));
  std::vector<std::string> top;
  for (auto& [k, v] : j.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"last7", "last30", "all"}));
  EXPECT_EQ(j["last7"]["days"], 7);
  EXPECT_EQ(j["last30"]["days"], 30);
  EXPECT_EQ(j["all"]["days"], 36500);
  std::vector<std::string> keys;
  for (auto& [k, v] : j["all"].items()) {
    keys.push_back(k);
    if (k != "days") {
      EXPECT_TRUE(v.is_null() || v == 0) << k;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"days", "dictations", "dictatedChars", "selects", "appliedFixes",
                                            "candidatePicks", "firstCandidatePicks", "respeaks", "describes",
                                            "deletes", "dismisses", "keyboardFallbacks", "firstCandidateHitRate",
                                            "medianFixMs", "respeakRate", "keyboardFallbackRate", "fixesPer100Chars",
                                            "untouchedDictations", "rapport"}));
  EXPECT_TRUE(j["all"]["medianFixMs"].is_null());
  EXPECT_TRUE(j["all"]["rapport"].is_null());
}

TEST(UsageStatsTest, MedianOfFixTimes) {
  auto fix = [](int ms) { return ev("delete", {{"fixMs", ms}}); };
  EXPECT_EQ(stats(events({fix(1000), fix(100), fix(300), fix(200)}))["medianFixMs"], 250);
  EXPECT_EQ(stats(events({fix(1000), fix(100), fix(200)}))["medianFixMs"], 200);
  EXPECT_EQ(stats(events({fix(101), fix(100)}))["medianFixMs"], 100);  // the mean rounded down
  EXPECT_EQ(stats(events({ev("delete", {{"fixMs", -5}}), ev("delete", {{"fixMs", 2.5}})}))["medianFixMs"], nullptr);
}

TEST(UsageStatsTest, RatesAndUntouchedDictations) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(ev("dictation", {{"selectionChars", 10}, {"sessionId", "s" + std::to_string(i)}}));
  lines.push_back(ev("candidate_pick", {{"sessionId", "s1"}, {"candidateRank", 0}}));
  lines.push_back(ev("respeak", {{"sessionId", "s1"}}));
  lines.push_back(ev("keyboard_fallback", {{"sessionId", "s2"}}));
  lines.push_back(ev("describe"));
  lines.push_back(ev("select"));
  lines.push_back(ev("dismiss"));
  lines.push_back(ev("blanks"));
  lines.push_back(R"({"kind": 5, "ts": 1})");
  lines.push_back(R"({"type": "edit"})");
  lines.push_back("not json");
  std::vector<EventSummary> e;
  for (auto& l : lines)
    if (auto s = summarize_event_line(l)) e.push_back(*s);
  const auto j = stats(e);
  EXPECT_EQ(j["dictations"], 10);
  EXPECT_EQ(j["dictatedChars"], 100);
  EXPECT_EQ(j["appliedFixes"], 3);
  EXPECT_EQ(j["firstCandidatePicks"], 1);
  EXPECT_EQ(j["keyboardFallbacks"], 1);
  EXPECT_EQ(j["untouchedDictations"], 7);
  EXPECT_DOUBLE_EQ(j["rapport"].get<double>(), 0.7);
  EXPECT_DOUBLE_EQ(j["firstCandidateHitRate"].get<double>(), 1.0 / 3);
  EXPECT_DOUBLE_EQ(j["keyboardFallbackRate"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(j["fixesPer100Chars"].get<double>(), 3.0);
  EXPECT_EQ(j["selects"], 1);
  EXPECT_EQ(j["dismisses"], 1);
}

TEST(UsageStatsTest, DayWindows) {
  const auto e = events({ev("dictation", {}, kNow - 2 * kDay), ev("dictation", {}, kNow - 10 * kDay),
                         ev("dictation", {}, std::nullopt), ev("dictation", {{"ts", "x"}}, std::nullopt)});
  EXPECT_EQ(stats(e, 7)["dictations"], 1);
  EXPECT_EQ(stats(e, 30)["dictations"], 2);
  EXPECT_EQ(stats(e, 36500)["dictations"], 4) << "a missing time stamp counts only in all";
}

class MetricsCacheTest : public ReviewTest {
 protected:
  void append(const std::string& text) {
    std::ofstream out(events_file(), std::ios::app | std::ios::binary);
    out << text;
  }
  // The cached read agrees with reading the whole file.
  void expect_same() {
    auto cached = read_event_summaries(events_file());
    ASSERT_TRUE(cached);
    const auto whole = read_event_summaries_uncached(events_file());
    EXPECT_EQ(metrics_json(*cached, kNow), metrics_json(whole, kNow));
  }
};

TEST_F(MetricsCacheTest, ReadsOnlyWhatWasAppended) {
  expect_same();  // no file yet
  std::string first;
  for (int i = 0; i < 200; ++i) first += ev("dictation", {{"selectionChars", i}, {"sessionId", "a"}}) + "\n";
  append(first);
  expect_same();
  EXPECT_EQ(last_metrics_read_bytes(), first.size());

  const std::string more = ev("delete", {{"fixMs", 40}, {"sessionId", "a"}}) + "\r\n";
  append(more);
  expect_same();
  EXPECT_EQ(last_metrics_read_bytes(), more.size());

  // A line still being written counts now and is read again once complete.
  const std::string half = ev("respeak", {{"fixMs", 90}});
  append(half);
  expect_same();
  append("\n");
  expect_same();
  EXPECT_EQ(last_metrics_read_bytes(), half.size() + 1);

  // Nothing new: nothing read.
  expect_same();
  EXPECT_EQ(last_metrics_read_bytes(), 0u);
}

TEST_F(MetricsCacheTest, AReplacedOrShortenedFileIsReadAgain) {
  append(ev("dictation") + "\n" + ev("dictation") + "\n" + ev("dictation") + "\n");
  expect_same();
  // The reset deletes the file; a new one begins.
  fs::remove(events_file());
  append(ev("select") + "\n");
  expect_same();
  // Rewritten in place, longer than before but with another beginning.
  {
    std::ofstream out(events_file(), std::ios::trunc | std::ios::binary);
    out << ev("dismiss", {{"pad", std::string(300, 'x')}}) << "\n";
  }
  expect_same();
  auto r = read_event_summaries(events_file());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).kind, EventSummary::Kind::Dismiss);
}

TEST_F(MetricsCacheTest, DamagedLinesAreSkippedCountedAndKept) {
  const std::string text = ev("dictation") + "\n" + "{\"kind\": \"dicta\n" + ev("select") + "\n" +
                           std::string(8, '\0') + "\n\n" + "[1]\n" + ev("dismiss") + "\n";
  append(text);
  auto warn = [&](int n, int first) {
    return "[pelzan] " + events_file().string() + ": skipped " + std::to_string(n) + " damaged line" +
           (n == 1 ? "" : "s") + " (the first is line " + std::to_string(first) + "); the file is kept as it is";
  };
  testsupport::LogLines first(review_log(), "pelzan::commands::pelzan");
  auto r = read_event_summaries(events_file());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(first.all(), std::vector<std::string>{warn(3, 2)});
  EXPECT_EQ(read_file(events_file()), text);
  // What was read before is not counted again; a damaged line appended later is.
  testsupport::LogLines again(review_log(), "pelzan::commands::pelzan");
  ASSERT_TRUE(read_event_summaries(events_file()));
  append("oops\n");
  ASSERT_TRUE(read_event_summaries(events_file()));
  EXPECT_EQ(again.all(), std::vector<std::string>{warn(1, 8)});
  expect_same();
}

TEST_F(MetricsCacheTest, CommandAnswersFromTheLogFile) {
  append(ev("dictation", {{"selectionChars", 4}}, kNow) + "\n");
  auto clock = std::make_shared<core::FakeClock>(core::WallTime{std::chrono::milliseconds{kNow}});
  set_event_clock(clock);
  auto answer = pelzan_metrics();
  ASSERT_TRUE(answer) << answer.error();
  auto j = Json::parse(*answer);
  EXPECT_EQ(j["last7"]["dictatedChars"], 4);
}

}  // namespace
}  // namespace pelzan::dictation::testing
