// The term gates, case by case.
#include <gtest/gtest.h>

#include "memory/gates.hpp"

namespace pelzan::memory {
namespace {

TEST(TermGates, TablesHoldTheirMembers) {
  const std::pair<const char*, std::size_t> sizes[] = {
      {"SENTENCE_PUNCTUATION", 11}, {"CHINESE_NUMERAL_CHARS", 35}, {"AMOUNT_UNIT_CHARS", 41},
      {"APPROXIMATION_PREFIXES", 4}, {"NEGATION_CHARS", 9},        {"NEGATION_WORDS", 8},
      {"SENSITIVE_WORDS", 12},       {"ENGLISH_NUMBER_WORDS", 33}};
  for (auto [name, n] : sizes) EXPECT_EQ(gate_table(name).size(), n) << name;
  EXPECT_EQ(gate_table("APPROXIMATION_PREFIXES").front(), "大约");
}

TEST(TermGates, IsTermCandidate) {
  const std::pair<const char*, bool> cases[] = {
      {"向量库", true},      {"well-known", true},   {"rock’n’roll", true}, {"ice  cream", false},
      {"-abc", false},       {"abc-", false},         {"one piece", false},  {"ONE piece", false},
      {"piece one", true},   {"A or B", false},       {"A OR B", false},     {"cats versus dogs", false},
      {"你或我", false},     {"你还是我", false},     {"你 和 我", false},   {"大约三万元", false},
      {"三万", false},       {"三块五", false},       {"约 两 块", false},   {"三国", true},
      {"五月天", true},      {"2号", false},          {"Ⅳ", false},          {"１２", false},
      {"a", false},          {"十七个字十七个字十七个字十七个字十", false}, {"十六个字十六个字十六个字十六个字", true},
      {"李·斯", true},       {"ミッキー・マウス", true}, {"a''b", false},     {"password", false},
      {"me@x", false},       {"hello!", false},       {"O'Neil", true},      {"李斯\n", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_term_candidate(text), want) << text;
}

TEST(TermGates, SensitiveNumbersAndNegations) {
  const std::pair<const char*, bool> sensitive[] = {
      {"a@b", true},          {"http://x", true},        {"www.example", true}, {"MyPassword", true},
      {"我的密码", true},     {"API_KEY", true},         {"ab12cd34ef56", true}, {"ab12cd34ef5", false},
      {"abcdefghijklmnop", false}, {"123456789012345", false}, {"ＡＢＣ", false}, {"TOKENS", true},
  };
  for (auto [text, want] : sensitive) EXPECT_EQ(text_looks_sensitive(text), want) << text;

  const std::pair<const char*, bool> numbers[] = {
      {"3号", true}, {"三楼", true}, {"五月", true}, {"〇", true}, {"①", true}, {"兩個", true}, {"向量库", false}, {"Ⅻ", true},
  };
  for (auto [text, want] : numbers) EXPECT_EQ(contains_number(text), want) << text;

  const std::pair<const char*, bool> negations[] = {
      {"不想要", true},  {"can't", true},      {"CAN’T", true},   {"do not do it", true}, {"NOTHING", true},
      {"notable", false}, {"know", false},     {"no-go", true},   {"非常", true},        {"想要", false},
  };
  for (auto [text, want] : negations) EXPECT_EQ(contains_negation(text), want) << text;
}

TEST(TermGates, LearnableCorrection) {
  struct Case {
    const char* heard;
    const char* corrected;
    bool want;
  };
  const Case cases[] = {
      {"他门", "他们", true},
      {"  他门 ", " 他们  ", true},
      {"他们 ", " 他们", false},
      {"", "他们", false},
      {"想要", "不想要", false},
      {"can", "can't", false},
      {"do it", "do not do it", false},
      {"他门", "他们。", false},
      {"他门", "他\n们", false},
      {"他门", "3号", false},
      {"他门", "十七个字十七个字十七个字十七个字十", false},
      {"库", "kubernetes", false},
      {"他门", "secret", false},
      {"他门", "abcdefghijklmnop", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_learnable_correction(c.heard, c.corrected), c.want) << c.heard << " → " << c.corrected;
}

}  // namespace
}  // namespace pelzan::memory
