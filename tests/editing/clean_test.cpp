// The pure parts of voice editing: which captured selection can be edited, the answer
// cleaning of rewrites and of the review card, the revision message with its insertion
// marker, the tone presets and the five system prompts.
#include <gtest/gtest.h>

#include "core/json/codec.hpp"
#include "dictation/card_target.hpp"
#include "editing/edit.hpp"
#include "text/text.hpp"

namespace pelzan::editing {
namespace {

using M = SelectionCaptureMethod;

TEST(EditSelection, AcceptanceTable) {
  const std::string four_thousand(4000, 'a');
  struct Case {
    std::optional<std::string> text;
    M method;
    bool accepted;
  } cases[] = {
      {std::nullopt, M::Copy, false},
      {"", M::Copy, false},
      {" \n\t\u3000\r\n", M::Copy, false},
      {four_thousand, M::Copy, true},
      {four_thousand + "a", M::Copy, false},
      {std::string(3999, 'a') + "\u4e2d", M::Copy, true},  // characters, not bytes
      {"hello\n", M::Copy, false},
      {"hello\r\n", M::Copy, false},
      {"hello\n", M::Accessibility, true},
      {"hello\nworld\n", M::Copy, true},
      {"hello", M::Copy, true},
      {"  hello  ", M::Copy, true},
      {"\n", M::Copy, false},
  };
  for (const auto& c : cases) {
    auto r = accept_captured_selection(c.text, c.method);
    EXPECT_EQ(r.has_value(), c.accepted) << (c.text ? *c.text : "(none)");
    if (r) {
      EXPECT_EQ(*r, *c.text);  // unchanged, never trimmed
    }
  }
  EXPECT_EQ(text::count_chars(*accept_captured_selection("  hello  ", M::Copy)), 9u);
}

TEST(EditSelection, SlotIsTakenOnce) {
  store_edit_selection("abc");
  EXPECT_TRUE(edit_selection_held());
  EXPECT_EQ(take_edit_selection(), "abc");
  EXPECT_EQ(take_edit_selection(), std::nullopt);
  pelzan_edit_cancel();  // on an empty slot: nothing
  EXPECT_FALSE(edit_selection_held());
}

TEST(EditAnswer, CleaningTable) {
  struct Case {
    std::string answer;
    std::string reference;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"<think>let me see</think>\n<result>\u201cShorter text\u201d</result>", "Long text", "Shorter text"},
      {"<think>only thinking</think>", "x", std::nullopt},
      {"<think>a</think>x<think>b</think>y", "", "xy"},
      {"</think>keep<think>", "", "</think>keep<think>"},
      {"<think>open only", "", "<think>open only"},
      {"<result><selection><output> a </output></selection></result>", "", "a"},
      {"<output><result>a</result></output>", "", "<result>a</result>"},  // order: result first
      {"\u597d\u7684\uff0c\u6539\u5199\u5982\u4e0b\uff1a\n\u65b0\u7684\u6587\u5b57", "\u65e7", "\u65b0\u7684\u6587\u5b57"},
      {"\u597d\u7684\uff0c\u6539\u5199\u5982\u4e0b\uff1a", "\u65e7", "\u597d\u7684\uff0c\u6539\u5199\u5982\u4e0b\uff1a"},
      {"Here is the text:\n\nbody", "", "body"},
      {"Sure thing\nbody", "", "Sure thing\nbody"},  // no colon: stays
      {"```json\n{}\n```", "", "{}"},
      {"```\ncode\n```", "", "code"},
      {"```Here is a sentence\nbody\n```", "", "Here is a sentence\nbody"},
      {"```a```", "```b```", "```a```"},  // a fenced reference keeps the fence
      {"\u201cquoted\u201d", "\u201cref\u201d", "\u201cquoted\u201d"},  // a quoted reference keeps the quotes
      {"\u201cquoted\u201d", "ref", "quoted"},
      {"\"ascii\"", "ref", "ascii"},
      {"\u300cbracket\u300d", "ref", "bracket"},
      {"\u2018single\u2019", "ref", "single"},
      {"\"\"", "ref", "\"\""},  // under 3 characters
      {"new", "  old\n", "  new\n"},  // the reference's white space comes back
      {"  ", "old", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_edit_answer(c.answer, c.reference), c.cleaned) << c.answer;
}

TEST(CardAnswer, CleaningTable) {
  const std::string marker(kInsertionMarker);
  struct Case {
    std::string answer;
    std::string reference;
    std::optional<std::string> cleaned;
  } cases[] = {
      {marker, "draft", std::nullopt},
      {"<draft></draft>", "draft", std::nullopt},
      {"<target>new part</target>", "old part", "new part"},
      {"<draft>whole</draft>", "d", "whole"},
      {"<draft><target>x</target></draft>", "d", "<target>x</target>"},  // one wrapper only
      {"before" + marker + "after", "d", "beforeafter"},
      {"  <think>t</think> text ", " d ", " text "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_card_answer(c.answer, c.reference), c.cleaned) << c.answer;
}

TEST(CardRevise, MarkerAtTheCaret) {
  const std::string m(kInsertionMarker);
  EXPECT_EQ(m.size(), 15u);
  EXPECT_EQ(text::count_chars(m), 5u);
  struct Case {
    std::string draft;
    std::optional<std::string> target;
    std::optional<std::uint64_t> caret;
    std::string part;
  } cases[] = {
      {"abcd", std::nullopt, 4, "abcd"},
      {"abcd", std::nullopt, 9, "abcd"},
      {"abcd", std::nullopt, 0, m + "abcd"},
      {"abcd", std::nullopt, std::nullopt, "abcd"},
      {"abcd", std::string("bc"), 1, "abcd"},
      {"\u4eca\u5929\u4e0b\u96e8", std::nullopt, 2, "\u4eca\u5929" + m + "\u4e0b\u96e8"},
  };
  for (const auto& c : cases) {
    std::string want = "<draft>" + c.part + "</draft>\n<speech>go on</speech>";
    if (c.target) want += "\n<target>" + *c.target + "</target>";
    EXPECT_EQ(build_card_revise_message(c.draft, "  go on \n", c.target, c.caret), want) << c.draft;
  }
}

TEST(CardTone, PresetsAreExact) {
  EXPECT_TRUE(tone_instruction("gentle"));
  EXPECT_TRUE(tone_instruction("direct"));
  EXPECT_TRUE(tone_instruction("encouraging"));
  EXPECT_FALSE(tone_instruction("Gentle"));
  EXPECT_FALSE(tone_instruction("original"));
}

TEST(EditPrompts, ByteForByte) {
  struct Case {
    std::string_view prompt;
    std::size_t bytes, chars, lines;
  } cases[] = {
      {rewrite_prompt(), 926, 362, 13},
      {question_prompt(), 938, 362, 13},
      {writing_prompt(), 0, 0, 11},
      {revise_prompt(), 0, 1322, 32},
      {tone_prompt(), 0, 562, 19},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(c.prompt.size(), c.bytes);
    }
    if (c.chars) {
      EXPECT_EQ(text::count_chars(c.prompt), c.chars);
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.prompt.begin(), c.prompt.end(), '\n')) + 1, c.lines);
    EXPECT_FALSE(c.prompt.ends_with('\n'));
  }
  EXPECT_TRUE(writing_prompt().starts_with("\u4f60\u662f\u4e00\u4e2a\u5199\u4f5c\u5de5\u5177"));
}

TEST(CardTargetRecord, ReadsTheThreeKinds) {
  using dictation::CardTarget;
  auto r = json::from_text<CardTarget>(R"({"kind":"rewrite","selection":" a ","x":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind, CardTarget::Kind::Rewrite);
  EXPECT_EQ(r->selection, " a ");
  EXPECT_TRUE(json::from_text<CardTarget>(R"({"kind":"insert"})"));
  EXPECT_TRUE(json::from_text<CardTarget>(R"({"kind":"other","selection":5})"));
  for (const char* bad : {R"({"kind":"rewrite"})", R"({"kind":"Insert"})", R"({"kind":"rewrite","selection":1})",
                          R"({"kind":"rewrite","selection":"a","selection":"b"})"}) {
    EXPECT_FALSE(json::from_text<CardTarget>(bad)) << bad;
  }
  auto unknown = json::from_text<CardTarget>(R"({"kind":"move"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("`insert`, `rewrite`, `other`"), std::string::npos) << unknown.error().text();
}

TEST(SelectionEditSessions, FixedAnswers) {
  EXPECT_EQ(json::to_text(pelzan_edit_selection_begin(0)), R"({"active":false,"chars":0})");
  EXPECT_EQ(json::to_text(pelzan_edit_selection_apply(UINT64_MAX, "")), R"({"status":"unavailable"})");
}

}  // namespace
}  // namespace pelzan::editing
