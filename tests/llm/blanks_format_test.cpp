#include "llm/blanks_format.hpp"

#include <gtest/gtest.h>

#include "llm/prompts/blanks_format.hpp"

#include <span>

namespace pelzan::llm {
namespace {

namespace bf = prompts::blanks_format;

constexpr std::string_view kToday = "2026-11-25（周三）";

TEST(BlanksMode, ParsesWords) {
  const std::pair<std::string_view, std::uint8_t> cases[] = {
      {"", 4},     {"   ", 4},      {"none", 4}, {" Compact", 2}, {"Full\u3000", 3},
      {"FIX", 1},  {"fixed", 4},    {"off", 0},  {" FULL ", 3},  {"ｆｕｌｌ", 4},
  };
  for (auto [word, mode] : cases) EXPECT_EQ(parse_blanks_mode(word), mode) << word;
  EXPECT_EQ(blanks_mode_name(2), "compact");
  EXPECT_EQ(blanks_mode_name(4), "");
}

// Positions of the pieces' first lines, which must come in the given order.
void expect_order(const std::string& s, std::initializer_list<std::string_view> lines) {
  std::size_t at = 0;
  for (auto line : lines) {
    const auto found = s.find(line, at);
    ASSERT_NE(found, std::string::npos) << line.substr(0, 60);
    at = found + line.size();
  }
}

TEST(BlanksFormatSection, ScenarioOneWithoutTranslation) {
  const auto s = build_blanks_format_section(1, {}, kToday, false);
  EXPECT_TRUE(s.starts_with(
      "\n\n【输出格式（系统要求，优先于上文任何关于输出格式的说法）】\n只输出一个 JSON 对象，不要 Markdown 代码块，不要任何解释：{\"segments\":[...]}\n"));
  expect_order(s, {bf::kB1[0], bf::kC[0], bf::kD[0], bf::kD[1], bf::kD[2], bf::kE[0], bf::kF1[0], bf::kF1[1]});
  EXPECT_TRUE(s.ends_with(std::string(bf::kF1[1]) + "\n"));
  EXPECT_TRUE(bf::kF1[1].starts_with(R"(示例：{"segments":[{"text":"明天下午三点和"},)"));
  for (auto absent : {bf::kB2[0], bf::kTDateBefore, bf::kE3[0], bf::kF[0], bf::kG[0], bf::kDt[0]})
    EXPECT_EQ(s.find(absent), std::string::npos) << absent.substr(0, 40);
  EXPECT_EQ(s.find("今天是"), std::string::npos);
}

TEST(BlanksFormatSection, ScenarioThreeCarriesTheDate) {
  const auto s = build_blanks_format_section(3, {}, kToday, false);
  expect_order(s, {bf::kA[2], bf::kB2[0], bf::kC[5], "\n  · date {", "今天是 2026-11-25（周三）。\n", bf::kT[0], bf::kT[3],
                   bf::kD[0], bf::kE3[0], bf::kE3[3], bf::kF[0]});
  EXPECT_TRUE(s.ends_with(std::string(bf::kF[0]) + "\n"));
  EXPECT_EQ(s.find(bf::kE[0]), std::string::npos);
}

TEST(BlanksFormatSection, OtherScenariosAreScenarioTwo) {
  const auto two = build_blanks_format_section(2, {}, kToday, false);
  EXPECT_EQ(build_blanks_format_section(0, {}, kToday, false), two);
  EXPECT_EQ(build_blanks_format_section(4, {}, kToday, false), two);
  expect_order(two, {bf::kB2[5], bf::kC[0], bf::kD[2], bf::kE[0], bf::kF[0]});
  EXPECT_EQ(two.find("今天是"), std::string::npos);
}

TEST(BlanksFormatSection, CorrectionsAndTranslation) {
  std::vector<CorrectionPair> pairs;
  for (int i = 1; i <= 41; ++i) pairs.push_back({"w" + std::to_string(i), "r" + std::to_string(i)});
  const auto s = build_blanks_format_section(2, pairs, kToday, false);
  std::string line = "- 用户以前改过的错（错→对），遇到时直接改对或留 fix 空：";
  for (int i = 1; i <= 40; ++i) line += (i > 1 ? "；" : "") + ("w" + std::to_string(i)) + "→" + ("r" + std::to_string(i));
  EXPECT_TRUE(s.ends_with(std::string(bf::kF[0]) + "\n" + line + "\n"));
  EXPECT_EQ(s.find("w41"), std::string::npos);

  const auto t = build_blanks_format_section(3, pairs, kToday, true);
  for (auto absent : {bf::kD[0], bf::kD[1], bf::kD[2]}) EXPECT_EQ(t.find(absent), std::string::npos);
  expect_order(t, {bf::kT[3], bf::kDt[0], bf::kE3[0], bf::kF[0], line, bf::kG[0], bf::kG[1]});
  EXPECT_TRUE(t.ends_with(std::string(bf::kG[1]) + "\n"));
}

TEST(BlanksFormatSection, EveryLineEndsWithALineFeedAndHoldsNone) {
  for (auto pieces : {std::span<const std::string_view>(bf::kA), std::span<const std::string_view>(bf::kB1),
                      std::span<const std::string_view>(bf::kB2), std::span<const std::string_view>(bf::kC),
                      std::span<const std::string_view>(bf::kT), std::span<const std::string_view>(bf::kD),
                      std::span<const std::string_view>(bf::kE3), std::span<const std::string_view>(bf::kF1),
                      std::span<const std::string_view>(bf::kF), std::span<const std::string_view>(bf::kG)})
    for (auto line : pieces) EXPECT_EQ(line.find('\n'), std::string_view::npos) << line.substr(0, 40);
}

}  // namespace
}  // namespace pelzan::llm
