#include "llm/skill.hpp"

#include <gtest/gtest.h>

namespace pelzan::llm {
namespace {

std::string digits(int n) { return std::string(static_cast<std::size_t>(n), '7'); }

TEST(Skill, ParsesWords) {
  EXPECT_EQ(parse_skill(" Work_Report "), Skill::WorkReport);
  EXPECT_EQ(parse_skill("WORK_REPORT"), Skill::WorkReport);
  EXPECT_EQ(parse_skill("work report"), Skill::None);
  EXPECT_EQ(parse_skill(""), Skill::None);
  EXPECT_EQ(parse_skill("vibe_coding"), Skill::VibeCoding);
}

TEST(Skill, DetectsByLengthSceneAndKeyword) {
  const std::vector<std::string> vibe = {"vibe_coding"};
  EXPECT_EQ(detect_skill(vibe, SceneCode::Ai, digits(20)), Skill::VibeCoding);
  EXPECT_EQ(detect_skill(vibe, SceneCode::Chat, digits(20)), Skill::None);
  EXPECT_EQ(detect_skill(vibe, SceneCode::Code, digits(20)), Skill::None);
  EXPECT_EQ(detect_skill(vibe, SceneCode::Code, "帮我" + digits(18)), Skill::VibeCoding);
  EXPECT_EQ(detect_skill(vibe, SceneCode::Code, "add a PREFIX " + digits(10)), Skill::VibeCoding);  // «fix» inside
  EXPECT_EQ(detect_skill(vibe, SceneCode::Ai, digits(17)), Skill::None);
  EXPECT_EQ(detect_skill({}, SceneCode::Ai, digits(40)), Skill::None);

  const std::vector<std::string> memo_report = {"work_report", "memo_todo"};
  const std::string memo = "提醒我明天上午十点把周报发给经理看一下";  // 19 letters
  EXPECT_EQ(detect_skill(memo_report, SceneCode::Chat, memo), Skill::MemoTodo);
  EXPECT_EQ(detect_skill({"work_report"}, SceneCode::Chat, memo), Skill::None);  // needs 22
  EXPECT_EQ(detect_skill({"memo_todo"}, SceneCode::Docs, digits(15)), Skill::MemoTodo);
  EXPECT_EQ(detect_skill({"memo_todo"}, SceneCode::Docs, digits(14)), Skill::None);
  EXPECT_EQ(detect_skill({"work_report"}, SceneCode::Email, "本周" + digits(20)), Skill::WorkReport);
  EXPECT_EQ(detect_skill({"work_report"}, SceneCode::Email, "本周" + digits(19)), Skill::None);
  EXPECT_EQ(detect_skill({"work_report", "project_sync"}, SceneCode::Code, "本周下一步" + digits(30)), Skill::None);
  EXPECT_EQ(detect_skill({"project_sync", "PROJECT_SYNC"}, SceneCode::Default, "下一步" + digits(20)), Skill::ProjectSync);
}

}  // namespace
}  // namespace pelzan::llm
