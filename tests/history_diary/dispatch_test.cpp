// The diary and retry commands through the real dispatcher, with the front end's argument shapes.
#include <gtest/gtest.h>

#include "dispatch/command_table.hpp"
#include "dispatch/fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

TEST_F(DispatchTest, DiaryAndRetryCommandsAnswer) {
  start();
  for (const char* name : {"get_day_diary", "generate_day_diary", "retry_history_audio"}) {
    const int row = table::find_command(name);
    ASSERT_GE(row, 0) << name;
    EXPECT_TRUE(table::kCommands[row].wired) << name;
  }
  EXPECT_EQ(invoke("get_day_diary", {{"date", "2024-06-15"}}).json,
            R"({"date":"2024-06-15","count":0,"summary":null,"stale":false,"createdAt":null})");
  EXPECT_EQ(invoke("get_day_diary", {{"date", "2024-6-15"}}).error(), "DIARY_BAD_DATE");
  EXPECT_EQ(invoke("generate_day_diary", {{"date", "2024-06-15"}, {"lang", "en"}}).error(), "DIARY_NO_RECORDS");

  auto record = invoke("add_history_record", {{"content", "hello"}, {"duration", 1}, {"wordCount", 1}, {"timestamp", 1718416800000}});
  ASSERT_TRUE(record.ok) << record.error();
  const std::string date = history::local_date(core::WallTime{std::chrono::milliseconds(1718416800000)});
  EXPECT_EQ(invoke("generate_day_diary", {{"date", date}, {"lang", nullptr}}).error(), "DIARY_LLM_UNCONFIGURED");
  EXPECT_EQ(invoke("retry_history_audio", {{"historyId", record.value()["id"]}}).error(), "No recording for this history item");
  EXPECT_EQ(invoke("retry_history_audio", {{"historyId", "x"}, {"sceneId", "default"}}).error(),
            "No recording for this history item");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
