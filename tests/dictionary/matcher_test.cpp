#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/matcher.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {
namespace {

using Entries = std::vector<DictionaryEntry>;

struct Row {
  const char* why;
  Entries entries;
  std::string heard;
  std::string corrected;
  float threshold = 0.13f;
};

TEST(DictionaryMatcher, CorrectsRecognisedText) {
  const Entries github{{"GitHub", {}}};
  const Entries kube{{"Kubernetes", {"k8s", "库伯内特斯"}}};
  const Entries sauna{{"Sauna", {}}};
  const std::vector<Row> rows = {
      {"exact, heard lower case", github, "github", "github"},
      {"exact, first letter raised", github, "Github", "GitHub"},
      {"exact, all upper case", github, "GITHUB", "GITHUB"},
      {"phonetic G310", github, "gethub", "github"},
      {"two-token run joins exactly", github, "git hub is great", "github is great"},
      {"core match keeps the comma", github, "Github, please", "GitHub, please"},
      {"core match keeps brackets", github, "(github)", "(github)"},
      {"alias, 8 is not upper case", kube, "K8S", "Kubernetes"},
      {"Chinese alias lower-cases", kube, "库伯内特斯", "kubernetes"},
      {"a run keeps words heard rightly beside it", kube, "I use kubernetis daily", "I use kubernetes daily"},
      {"a close whole-token match keeps its punctuation", kube, "kubernetes。", "kubernetes。"},
      {"a close token with its full stop", kube, "kubernetis。", "kubernetes。"},
      {"S500 within the phonetic tolerance", sauna, "Sona", "Sauna"},
      {"distance beyond the phonetic tolerance", sauna, "sone", "sone"},
      {"equal scores: the earlier term", {{"Sauna", {}}, {"Sawna", {}}}, "sona", "sauna"},
      {"equal scores, other order", {{"Sawna", {}}, {"Sauna", {}}}, "sona", "sawna"},
      {"y is a vowel", {{"Dust", {}}}, "dusty", "dust"},
      {"D232 differs, no plain tolerance", {{"Dust", {}}}, "dusts", "dusts"},
      {"three letters reach a two-letter term", {{"Bo", {}}}, "boo", "bo"},
      {"two letters do not", {{"Bo", {}}}, "bu", "bu"},
      {"plain stage on ten Chinese characters", {{"中华人民共和国国务院", {}}}, "中华人民共和国务院", "中华人民共和国国务院"},
      {"the first entry owns the exact key", {{"Foo", {"bar"}}, {"BAR", {}}}, "BAR", "FOO"},
      {"core is not the exact key", {{"Yahoo!", {}}}, "yahoo!,", "yahoo!,"},
      {"exact with punctuation", {{"Yahoo!", {}}}, "YAHOO!", "Yahoo!"},
      {"white space re-joined", github, " a\t\tb\u3000 c  ", "a b c"},
      {"white space only", github, " \u3000\n", ""},
      {"empty", github, "", ""},
      {"punctuation only", github, "——", "——"},
      {"threshold 1: the longest run wins", {{"Kubernetes", {}}}, "banana split", "kubernetes", 1.0f},
      {"threshold 0: exact only", github, "gethub", "gethub", 0.0f},
      {"threshold 0: exact", github, "Github", "GitHub", 0.0f},
      {"negative threshold: nothing", github, "Github", "Github", -0.1f},
      {"same word in different case", {{"iPhone", {}}, {"IPHONE", {}}}, "iphone iphome", "iphone iphone"},
      {"empty word never matches", {{"", {}}}, "a", "a"},
      {"no entries", {}, "some  text", "some text"},
  };
  for (const auto& r : rows) {
    const auto m = build_dictionary_matcher(r.entries, r.threshold);
    EXPECT_EQ(correct_text_with_dictionary(m, r.heard), r.corrected) << r.why;
  }
}

TEST(DictionaryMatcher, SoundexCodes) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"robert", "R163"}, {"rupert", "R163"},   {"ashcraft", "A261"}, {"tymczak", "T522"}, {"pfister", "P236"},
      {"honeyman", "H555"}, {"github", "G310"}, {"kubernetes", "K165"}, {"lee", "L000"},
  };
  for (const auto& [word, code] : rows) {
    const auto c = soundex_code(text::to_u32(word));
    EXPECT_EQ(std::string(c.data(), 4), code) << word;
  }
}

TEST(DictionaryMatcher, TolerancesInSinglePrecision) {
  const float t = 0.13f;
  const std::vector<std::pair<std::size_t, std::size_t>> plain = {{7, 0}, {8, 1}, {15, 1}, {16, 2},
                                                                  {23, 2}, {24, 3}, {30, 3}, {31, 4}};
  for (const auto& [m, k] : plain) EXPECT_EQ(plain_tolerance(m, t), k) << "M=" << m;
  const std::vector<std::pair<std::size_t, std::size_t>> phonetic = {{2, 0}, {3, 1}, {4, 1}, {5, 2},
                                                                     {7, 3}, {9, 3}, {10, 4}, {13, 5}};
  for (const auto& [m, k] : phonetic) EXPECT_EQ(phonetic_tolerance(m, t), k) << "M=" << m;
  EXPECT_EQ(plain_tolerance(5, 1.0f), 5u);
  EXPECT_EQ(plain_tolerance(5, 0.0f), 0u);
}

TEST(DictionaryMatcher, BoundedEditDistance) {
  auto d = [](const char* a, const char* b, std::size_t k) { return bounded_edit_distance(text::to_u32(a), text::to_u32(b), k); };
  EXPECT_EQ(d("kitten", "sitting", 3), 3u);
  EXPECT_EQ(d("kitten", "sitting", 2), std::nullopt);
  EXPECT_EQ(d("", "abc", 3), 3u);
  EXPECT_EQ(d("abc", "", 2), std::nullopt);
  EXPECT_EQ(d("abcdef", "ab", 3), std::nullopt);  // lengths differ by more than the bound
  EXPECT_EQ(d("中文字", "中字", 1), 1u);
  const std::string long_a(40, 'a');
  std::string long_b = long_a;
  long_b[20] = 'b';
  EXPECT_EQ(d(long_a.c_str(), long_b.c_str(), 1), 1u);  // beyond the fixed buffers
  EXPECT_EQ(d((long_a + "xyz").c_str(), long_b.c_str(), 2), std::nullopt);
}

TEST(DictionaryMatcher, HeardCaseAndPunctuation) {
  EXPECT_EQ(apply_heard_case("", "GitHub"), "GITHUB");
  EXPECT_EQ(apply_heard_case("Éa", "éclair"), "Éclair");
  EXPECT_EQ(apply_heard_case("ΣΑ", "οδος"), "ΟΔΟΣ");
  EXPECT_EQ(apply_heard_case("1a", "GitHub"), "github");
  EXPECT_EQ(apply_heard_case("Ab", "ßx"), "Sx");  // first character of the upper-case mapping
  const auto p = split_punctuation("«(abc1)»!");
  EXPECT_EQ(p.prefix, "«(");
  EXPECT_EQ(p.core, "abc1");
  EXPECT_EQ(p.suffix, ")»!");
  const auto none = split_punctuation("——");
  EXPECT_EQ(none.prefix, "——");
  EXPECT_TRUE(none.core.empty());
  EXPECT_TRUE(none.suffix.empty());

  const auto m = build_dictionary_matcher({{"GitHub", {"hub"}}, {"", {}}}, 0.13f);
  EXPECT_EQ(m.terms.size(), 3u);
  EXPECT_EQ(m.min_length, 0u);
  EXPECT_EQ(m.max_length, 6u);
  EXPECT_EQ(find_dictionary_match(m, "HUB"), "GitHub");
  EXPECT_EQ(find_dictionary_match(m, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace pelzan::dictionary
