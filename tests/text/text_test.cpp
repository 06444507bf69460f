#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.hpp"

namespace pelzan::text {
namespace {

TEST(TextCase, FullUnicodeLowerAndUpper) {
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");       // final sigma at the end of the word
  EXPECT_EQ(lower("ΟΔΟΣ ΚΑΙ"), "οδος και");
  EXPECT_EQ(lower("İ"), "i\u0307");       // one character becomes two
  EXPECT_EQ(lower("Straße ÄB"), "straße äb");
  EXPECT_EQ(upper("straße"), "STRASSE");
  EXPECT_EQ(lower("ABC"), "abc");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_TRUE(equals_ignore_ascii_case("Qwen", "qWEN"));
  EXPECT_FALSE(equals_ignore_ascii_case("Ä", "ä"));
}

TEST(TextWhiteSpace, TrimSplitAndRemoveFollowTheWhiteSpaceProperty) {
  EXPECT_EQ(trim("\u0085\u3000 a b\u00A0\t"), "a b");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_TRUE(is_blank("\u3000\n"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_EQ(split_white_space(" a\u3000bc  d "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(split_white_space(" \u2028 ").empty());
  EXPECT_EQ(remove_white_space(" A b\u3000c\u200B"), "Abc\u200B");
}

TEST(TextCounts, ScalarValuesAndGraphemes) {
  EXPECT_EQ(count_chars("a中😀"), 3u);
  EXPECT_EQ(take_chars("a中😀b", 2), "a中");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(last_chars("a中😀b", 2), "😀b");
  const std::string flag = "\U0001F1E8\U0001F1F3";                                             // a flag
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // a family
  EXPECT_EQ(count_graphemes(flag), 1u);
  EXPECT_EQ(count_graphemes(family), 1u);
  EXPECT_EQ(graphemes("a" + flag + "e\u0301"), (std::vector<std::string_view>{"a", flag, "e\u0301"}));
}

TEST(TextProperties, AlphabeticNumericAndCjk) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(is_numeric(U'½'));  // No
  EXPECT_FALSE(is_numeric(U'五'));
  EXPECT_TRUE(is_uppercase(U'Ä'));
  EXPECT_TRUE(contains_cjk_ideograph("abc中"));
  EXPECT_FALSE(contains_cjk_ideograph("，。！かな"));
  EXPECT_FALSE(contains_cjk_ideograph(""));
}

TEST(TextUtf8, InvalidSequencesAreRefusedAndDecodedAsReplacement) {
  EXPECT_TRUE(is_valid_utf8("a中\uFFFD"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));      // cut
  EXPECT_EQ(count_chars("\xE4\xB8"), 2u);
  EXPECT_EQ(lower("A\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace pelzan::text
