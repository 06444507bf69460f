// Retention by local calendar days and the statistics read from the history.
#include <gmock/gmock.h>

#include "fixture.hpp"

namespace pelzan::history::test {
namespace {

using ::testing::ElementsAre;

std::uint64_t at(int y, int m, int d, int h = 12, int min = 0) {
  return static_cast<std::uint64_t>(local_ms(y, m, d, h, min));
}

TEST_F(HistoryTest, RetentionKeepsTheCutoffDayFromItsLocalMidnight) {
  // Zones with and without daylight saving; "now" is 14:30 local on the day named.
  struct Case {
    const char* zone;
    int y, m, d;                // today
    int cy, cm, cd;             // the cutoff date of a 7-day retention
    const char* cutoff;
  };
  const Case cases[] = {
      {"CST-8", 2024, 6, 15, 2024, 6, 9, "2024-06-09"},
      {"UTC0", 2024, 3, 3, 2024, 2, 26, "2024-02-26"},
      // The week crosses the start of daylight saving (second Sunday of March).
      {"EST5EDT,M3.2.0,M11.1.0", 2024, 3, 13, 2024, 3, 7, "2024-03-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    use_zone(c.zone);
    clock_->set_wall(wall(local_ms(c.y, c.m, c.d, 14, 30)));
    ASSERT_TRUE(save_history({}));
    const std::int64_t midnight = local_ms(c.cy, c.cm, c.cd);
    ASSERT_TRUE(save_history({{"stays", static_cast<std::uint64_t>(midnight), "stays", 1, 1, {}},
                              {"goes", static_cast<std::uint64_t>(midnight - 1), "goes", 1, 1, {}},
                              {"today", at(c.y, c.m, c.d, 9), "today", 1, 1, {}}}));
    exec("DELETE FROM day_diary; INSERT INTO day_diary VALUES ('" + std::string(c.cutoff) +
         "', 's', 'f', 1); INSERT INTO day_diary VALUES ('2000-01-01', 's', 'f', 1)");
    EXPECT_EQ(retention_cutoff_date(7), c.cutoff);
    EXPECT_EQ(*preview_history_retention(7), 1u);

    auto set = set_history_retention(7);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(json::to_text(*set), R"({"days":7,"removed":1})");
    EXPECT_THAT(contents(*load_history()), ElementsAre("today", "stays"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary WHERE date = '" + std::string(c.cutoff) + "'"), 1);
    ASSERT_TRUE(set_history_retention(std::nullopt));
  }
}

TEST_F(HistoryTest, RetentionSettingIsValidatedAndKeepEverythingDeletesIt) {
  ASSERT_TRUE(set_history_retention(30));
  for (std::uint32_t bad : {1u, 45u, 366u, 4'294'967'295u}) {
    EXPECT_EQ(set_history_retention(bad).error(), "HISTORY_RETENTION_INVALID");
    EXPECT_EQ(preview_history_retention(bad).error(), "HISTORY_RETENTION_INVALID");
  }
  EXPECT_EQ(get_history_retention()->days, 30u);

  for (std::optional<std::uint32_t> keep : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u}}) {
    ASSERT_TRUE(set_history_retention(30));
    auto r = set_history_retention(keep);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(*r), R"({"days":null,"removed":0})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stats"), 0);
    EXPECT_EQ(json::to_text(*get_history_retention()), R"({"days":null,"removed":0})");
  }
  EXPECT_EQ(*preview_history_retention(std::nullopt), 0u);
  EXPECT_EQ(*preview_history_retention(0), 0u);
}

TEST_F(HistoryTest, StoredRetentionTextsReadAsTheFourChoicesOrKeepEverything) {
  struct Case {
    const char* stored;
    std::optional<std::uint32_t> days;
  };
  ASSERT_TRUE(get_history_retention());
  const Case cases[] = {
      {"30", 30},       {" 30 ", 30},     {"+90", 90},          {"\u3000365\u00a0\n", 365},
      {"45", {}},       {"0", {}},        {"abc", {}},          {"++7", {}},
      {"-7", {}},       {"7 days", {}},   {"99999999999", {}},  {"", {}},
  };
  for (const auto& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO stats (key, value) VALUES ('history_retention_days', '") + c.stored +
         "')");
    auto r = get_history_retention();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->days, c.days) << "'" << c.stored << "'";
  }
}

TEST_F(HistoryTest, AddAndFirstPageRunTheRetentionPassLaterPagesDoNot) {
  ASSERT_TRUE(save_history({{"old", at(2024, 1, 1), "old", 1, 1, {}}, {"new", at(2024, 6, 15, 8), "new", 1, 1, {}}}));
  exec("INSERT INTO stats (key, value) VALUES ('history_retention_days', '30')");
  ASSERT_TRUE(load_history_paged(2, 1));
  EXPECT_EQ(*get_history_count(), 2u);
  ASSERT_TRUE(load_history_paged(0, 1));
  EXPECT_EQ(*get_history_count(), 1u);

  ASSERT_TRUE(save_history({{"old", at(2024, 1, 1), "old", 1, 1, {}}}));
  add(at(2024, 6, 15, 9), "fresh");
  EXPECT_THAT(contents(*load_history_paged(2, 1)), ElementsAre());
  EXPECT_EQ(*get_history_count(), 1u);
}

class StatsFixture : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // Today is 2024-06-15 (local); two records today, one yesterday late in the evening, one
    // on 2024-06-01 and one almost a year back.
    ASSERT_TRUE(save_history({
        {"a", at(2024, 6, 15, 9), "a", 10, 100, {}},
        {"b", at(2024, 6, 15, 0, 0), "b", 20, 200, "raw"},
        {"c", at(2024, 6, 14, 23, 59), "c", 30, 300, {}},
        {"d", at(2024, 6, 1), "d", 40, 400, {}},
        {"e", at(2023, 7, 1), "e", 50, 500, {}},
    }));
  }
};

TEST_F(StatsFixture, TotalsCountLocalDays) {
  auto stats = get_full_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(json::to_text(*stats),
            R"({"totalDuration":150,"totalWords":1500,"totalCount":5,"todayCount":2,"todayDate":"2024-06-15",)"
            R"("firstRecordDate":"2023-07-01","activeDays":4})");
  EXPECT_EQ(*rebuild_stats(), *stats);
  EXPECT_EQ(json::to_text(*get_archive_stats()), R"({"fileCount":1,"totalRecords":5})");

  // get_full_stats prunes first, rebuild_stats does not.
  exec("INSERT INTO stats (key, value) VALUES ('history_retention_days', '7')");
  EXPECT_EQ(rebuild_stats()->total_count, 5u);
  auto pruned = get_full_stats();
  EXPECT_EQ(pruned->total_count, 3u);
  EXPECT_EQ(pruned->first_record_date, "2024-06-14");
}

TEST_F(StatsFixture, EmptyHistoryAnswersZerosAndNoFirstDate) {
  ASSERT_TRUE(clear_history());
  EXPECT_EQ(json::to_text(*get_full_stats()),
            R"({"totalDuration":0,"totalWords":0,"totalCount":0,"todayCount":0,"todayDate":"2024-06-15",)"
            R"("firstRecordDate":null,"activeDays":0})");
  EXPECT_EQ(json::to_text(*get_archive_stats()), R"({"fileCount":1,"totalRecords":0})");
}

TEST_F(StatsFixture, DailyActivityGroupsByLocalDateOverARollingWindow) {
  using Days = std::vector<DailyActivity>;
  struct Case {
    std::optional<std::uint32_t> days;
    Days want;
  };
  const Days recent = {{"2024-06-01", 1, 400}, {"2024-06-14", 1, 300}, {"2024-06-15", 2, 300}};
  const Days all = {{"2023-07-01", 1, 500}, {"2024-06-01", 1, 400}, {"2024-06-14", 1, 300}, {"2024-06-15", 2, 300}};
  const std::vector<Case> cases = {
      {std::nullopt, recent},  // 210 days
      {0, {{"2024-06-14", 1, 300}, {"2024-06-15", 2, 300}}},  // the last 24 hours
      {1, {{"2024-06-14", 1, 300}, {"2024-06-15", 2, 300}}},
      {14, {{"2024-06-14", 1, 300}, {"2024-06-15", 2, 300}}},
      {15, recent},
      {1000, all},  // 730 days
  };
  for (const auto& c : cases) {
    auto got = get_daily_activity(c.days);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << (c.days ? std::to_string(*c.days) : "null");
  }
  EXPECT_EQ(json::to_text(*get_daily_activity(0)),
            R"([{"date":"2024-06-14","count":1,"words":300},{"date":"2024-06-15","count":2,"words":300}])");
}

}  // namespace
}  // namespace pelzan::history::test
