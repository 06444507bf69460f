#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blanks/records.hpp"
#include "config/app_config.hpp"
#include "llm/diary.hpp"
#include "llm/polish.hpp"
#include "llm/postcheck.hpp"
#include "support/env.hpp"

namespace pelzan::llm {
namespace {

using R = std::optional<BadAnswerReason>;

TEST(AnswerCleaning, Table) {
  const std::string fence = "```";
  struct Case {
    std::string answer, raw, expected;
  };
  const std::vector<Case> cases = {
      {"<think>plan</think>你好", "x", "你好"},
      {"你好<think>unfinished", "x", "你好"},
      {"<thinking>a</thinking><think>b</think>c", "x", "c"},
      {"<think>a</think>x<think>b</think>y", "x", "xy"},
      {fence + "text\n你好\n" + fence, "x", "你好"},
      {fence + "text\n你好\n" + fence, "a " + fence + " b", fence + "text\n你好\n" + fence},
      {fence + "\n你好\n" + fence, "x", "你好"},
      {fence + "a b\n你好\n" + fence, "x", "a b\n你好"},
      {"<content><transcript>你好</transcript></content>", "x", "你好"},
      {"<transcript><content>x</content></transcript>", "x", "<content>x</content>"},
      {"<raw_transcript>\nmy brother bought a small boat\n</raw_transcript>", "x", "my brother bought a small boat"},
      {"<raw_transcript>\nmy brother bought a small boat\n</raw_transcript>.", "x", "my brother bought a small boat."},
      {"<raw_transcript>你好</raw_transcript>。", "x", "你好。"},
      {"<raw_transcript><content>你好</content></raw_transcript>", "x", "你好"},
      {"<content><raw_transcript>\n你好\n</raw_transcript></content>", "x", "你好"},
      {"<transcript><raw_transcript>你好</raw_transcript></transcript>", "x", "你好"},
      {"<raw_transcript><content><transcript>你好</transcript></content></raw_transcript>", "x", "你好"},
      {"<raw_transcript>a</raw_transcript> b <raw_transcript>c</raw_transcript>", "x",
       "a</raw_transcript> b <raw_transcript>c"},
      {"<raw_transcript>x</raw_transcript> and more", "x", "<raw_transcript>x</raw_transcript> and more"},
      {"输出：你好", "x", "你好"},
      {"输出：你好", "  输出功率很大", "输出：你好"},
      {"整理后：Output: x", "y", "x"},
      {"「你好」", "x", "你好"},
      {"「你好」", " 「原话」 ", "「你好」"},
      {"\"a\"b\"", "x", "\"a\"b\""},
      {"“好的”", "x", "好的"},
      {"ab \xEF\xBF\xBD c", "x", "ab c"},
      {"ab \xEF\xBF\xBD c", "y\xEF\xBF\xBD", "ab \xEF\xBF\xBD c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_llm_answer(c.answer, c.raw), c.expected) << c.answer;
  EXPECT_EQ(answer_length("Hello, 世界! 42"), 9u);
  EXPECT_EQ(answer_length("。。。"), 0u);
  EXPECT_EQ(answer_length("😀"), 0u);
}

std::string letters(int n) { return std::string(static_cast<std::size_t>(n), 'a'); }
std::string han(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "字";
  return s;
}

TEST(AnswerChecks, Verdicts) {
  EXPECT_EQ(detect_answer_artifact("  "), R("empty"));
  EXPECT_EQ(detect_answer_artifact(" Sure, here"), R("answer_opener"));
  EXPECT_EQ(detect_answer_artifact("x ```y```"), R("code_block"));
  EXPECT_EQ(detect_answer_artifact("fine"), R());
  EXPECT_EQ(detect_answer_artifact("a</raw_transcript> b <raw_transcript>c"), R("prompt_tag"));
  EXPECT_EQ(detect_answer_artifact("see <raw_transcript>"), R("prompt_tag"));

  struct Case {
    std::string raw, answer;
    R verdict;
  };
  const std::vector<Case> cases = {
      {"，。！", "", R()},
      {"好的我们明天见", "好的，我们明天见", R()},
      {"我们明天见", "好的，我们明天见", R("answer_opener")},
      {"here is the plan for today", "Here is the plan for today", R()},
      {"here's the plan for today", "Here's the plan for today", R("answer_opener")},  // the core is «heres»
      {"x", "```a```", R("code_block")},
      {han(10), han(22), R()},
      {han(10), han(23), R("too_long")},
      {han(20), han(8), R()},
      {han(20), han(7), R("too_short")},
      {"不对" + han(18), han(3), R()},
      {han(9), han(1), R()},
      {"Five apples, I mean six apples", "six apples", R()},
      {"Five apples and then six apples", "six apples", R("too_short")},
      {"I mean it. " + letters(20), "a", R("too_short")},
      {"done. i mean " + letters(20), "a", R("too_short")},
      {"xi mean " + letters(20), "a", R("too_short")},
      {"今天我们开会讨论项目计划的安排", "abcdefg", R()},
      {"今天我们开会讨论项目计划的安排", "abcdefgh", R("not_a_rewrite")},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_bad_answer(c.raw, c.answer, {}), c.verdict) << c.raw << " / " << c.answer;
  EXPECT_EQ(classify_bad_answer("今天我们开会讨论项目计划的安排", "abcd efgh", {"ABCD", "efgh"}), R());
  EXPECT_TRUE(shows_retraction("five apples, i mean six apples"));
  EXPECT_FALSE(shows_retraction("i mean it."));
  EXPECT_FALSE(shows_retraction("done. i mean"));
  EXPECT_FALSE(shows_retraction("xi mean"));
}

std::vector<config::DictionaryEntry> terms(std::initializer_list<std::pair<std::string, std::vector<std::string>>> list) {
  std::vector<config::DictionaryEntry> out;
  for (const auto& [w, a] : list) out.push_back({w, a});
  return out;
}

TEST(AnswerFinishing, TermSpellings) {
  const auto torch = terms({{"PyTorch", {"pytorch"}}});
  EXPECT_EQ(restore_term_spellings("i use pytorch", torch), "i use PyTorch");
  EXPECT_EQ(restore_term_spellings("pytorchx my_pytorch", torch), "pytorchx my_pytorch");
  EXPECT_EQ(restore_term_spellings("PyTorch and PYTORCH", torch), "PyTorch and PyTorch");
  EXPECT_EQ(restore_term_spellings("这个数据裤很大", terms({{"数据库", {"数据裤"}}})), "这个数据库很大");
  EXPECT_EQ(restore_term_spellings("open ai and ai", terms({{"AI", {"ai"}}, {"OpenAI", {"open ai"}}})), "OpenAI and AI");
  EXPECT_EQ(restore_term_spellings("a b", terms({{"X", {"a"}}, {"b", {"b"}}})), "a b");
}

TEST(AnswerFinishing, SpacingAndPunctuation) {
  using S = CjkAsciiSpacing;
  EXPECT_EQ(apply_cjk_ascii_spacing("用API写", S::Space), "用 API 写");
  EXPECT_EQ(apply_cjk_ascii_spacing("文档1", S::Space), "文档 1");
  EXPECT_EQ(apply_cjk_ascii_spacing("见 www.文档1", S::Space), "见 www.文档1");
  EXPECT_EQ(apply_cjk_ascii_spacing("看www.文档1", S::Space), "看www.文档1");
  EXPECT_EQ(apply_cjk_ascii_spacing("用 API 写", S::None), "用API写");
  EXPECT_EQ(apply_cjk_ascii_spacing("API 写", S::None), "API写");
  EXPECT_EQ(apply_cjk_ascii_spacing(" 写 ", S::None), " 写 ");
  EXPECT_EQ(apply_cjk_ascii_spacing("用API写", S::Unset), "用API写");

  using P = PunctuationStyle;
  EXPECT_EQ(punctuation_finish("好的。", SceneCode::Email, P::Minimal), "好的");
  EXPECT_EQ(punctuation_finish("等一下...", SceneCode::Email, P::Minimal), "等一下...");
  EXPECT_EQ(punctuation_finish("第一句。第二句。第三句。第四句。", SceneCode::Chat, P::Minimal), "第一句。第二句。第三句。第四句。");
  EXPECT_EQ(punctuation_finish("a\nb。", SceneCode::Chat, P::Minimal), "a\nb。");
  EXPECT_EQ(punctuation_finish("好的。 ", SceneCode::Chat, P::Unset), "好的");
  EXPECT_EQ(punctuation_finish("一。二。三。", SceneCode::Chat, P::Unset), "一。二。三。");
  EXPECT_EQ(punctuation_finish("run it. Then go. Now. Ok.", SceneCode::Code, P::Unset), "run it. Then go. Now. Ok");
  EXPECT_EQ(punctuation_finish("好的。", SceneCode::Email, P::Unset), "好的。");
  EXPECT_EQ(punctuation_finish(".", SceneCode::Code, P::Unset), "");
  EXPECT_EQ(punctuation_finish("好的。", SceneCode::Chat, P::Full), "好的。");
  EXPECT_EQ(count_sentences("Hi. How are you?"), 2u);
  EXPECT_EQ(count_sentences("好"), 1u);
  EXPECT_EQ(count_sentences("A. B."), 2u);
}

TEST(AnswerFinishing, FinishPolishAnswer) {
  AnswerFinishOptions o;
  o.terms = terms({{"API", {"a p i"}}});
  o.scene = SceneCode::Chat;
  o.cjk_ascii_spacing = CjkAsciiSpacing::Space;
  auto f = finish_polish_answer("x", "<think>x</think>你好", o);
  EXPECT_EQ(f.text, "<think>x</think>你好");
  EXPECT_FALSE(f.fallback_reason);

  o.clean = true;
  f = finish_polish_answer(" 用a p i写。 ", han(40), o);
  EXPECT_EQ(f.text, "用API写。");  // the raw text, spellings restored, no spacing or punctuation
  EXPECT_EQ(f.fallback_reason, "too_long");
  f = finish_polish_answer("用a p i写", "<think>t</think>用a p i写。", o);
  EXPECT_EQ(f.text, "用 API 写");
  EXPECT_FALSE(f.fallback_reason);
  o.skill_active = true;
  EXPECT_EQ(finish_polish_answer("abc", "Sure, ok", o).fallback_reason, "answer_opener");
  o.skill_active = false;
  // The request's envelope repeated around the answer goes; its tags left inside the text
  // make the answer unusable, and the recognised text is kept.
  f = finish_polish_answer("my brother bought a small boat last month",
                           "<raw_transcript>\nMy brother bought a small boat last month\n</raw_transcript>.", o);
  EXPECT_EQ(f.text, "My brother bought a small boat last month");
  EXPECT_FALSE(f.fallback_reason);
  f = finish_polish_answer("my brother bought a boat", "<raw_transcript>My brother</raw_transcript> bought a boat", o);
  EXPECT_EQ(f.text, "my brother bought a boat");
  EXPECT_EQ(f.fallback_reason, "prompt_tag");
}

TEST(AnswerFinishing, Segments) {
  AnswerFinishOptions o;
  o.clean = true;
  o.scene = SceneCode::Chat;
  o.cjk_ascii_spacing = CjkAsciiSpacing::Space;
  o.terms = terms({{"OpenAI", {"open ai"}}});
  blanks::Blank blank;
  blank.id = "b1";
  std::vector<blanks::Segment> segs = {blanks::Segment::of_text("用open"), blanks::Segment::of_text(" ai好。"),
                                       blanks::Segment::of_blank(blank)};
  auto out = finish_answer_segments(segs, o);
  EXPECT_EQ(std::get<blanks::TextSegment>(out[0].value).text, "用 open");
  EXPECT_EQ(std::get<blanks::TextSegment>(out[1].value).text, " ai 好。");  // a blank ends the answer
  segs.pop_back();
  segs.back() = blanks::Segment::of_text("好。", blanks::Cond{"b1.x", json::Node::from_nlohmann(nlohmann::json(true))});
  out = finish_answer_segments(segs, o);
  EXPECT_EQ(std::get<blanks::TextSegment>(out[1].value).text, "好。");
  segs.back() = blanks::Segment::of_text("好。");
  EXPECT_EQ(std::get<blanks::TextSegment>(finish_answer_segments(segs, o)[1].value).text, "好");
}

TEST(AnswerFinishing, FallbackRecordInTheEventLog) {
  const auto dir = testsupport::make_temp_dir("llm");
  log_polish_fallback_in(dir, "deepseek", "too_long", SceneCode::Email);
  const auto line = testsupport::read_file(dir / "pelzan-events.jsonl");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(line.empty());
  const auto ts_at = line.find(",\"ts\":");
  ASSERT_NE(ts_at, std::string::npos);
  EXPECT_EQ(line.substr(0, ts_at), R"({"ev":"polish_fallback","provider":"deepseek","reason":"too_long","scene":"email")");
  EXPECT_TRUE(line.ends_with("}\n"));
}

TEST(Postcheck, Table) {
  using I = std::optional<PostcheckIssue>;
  struct Case {
    std::string raw, answer;
    bool length;
    I issue;
  };
  const std::vector<Case> cases = {
      {han(10), han(16), true, I()},
      {han(10), han(17), true, PostcheckIssue::Expanded},
      {han(50), han(61), true, PostcheckIssue::Expanded},
      {han(5), han(40), true, I()},
      {han(10), han(3), true, PostcheckIssue::Collapsed},
      {han(10), han(9), true, I()},
      {han(13), han(5), true, PostcheckIssue::Collapsed},
      {han(13), han(6), true, I()},
      {"嗯明天下午三点开会", "明天下午三点开会", true, I()},
      {"嗯明天下午三点开会", "明天三点开会", true, PostcheckIssue::Collapsed},
      {"嗯明天下午三点开会", "明天三点开会", false, I()},
      {"不对，是十二点", "是十一点", true, I()},
      {"总结今天的会议内容", "综上\n所 述今天的会议内容", true, PostcheckIssue::AiVoice},
      {"升级到 GPT-5.6 版本", "升级到 GPT-5 版本", true, PostcheckIssue::VersionChanged},
      {"版本 3.5", "版本 3.50", false, PostcheckIssue::VersionChanged},
      {"版本 2", "版本 3", false, I()},
      {"版本 3.5 好", "版本 3.5 和 4.0 好", false, I()},
  };
  for (const auto& c : cases) EXPECT_EQ(postcheck_polish(c.raw, c.answer, c.length), c.issue) << c.raw << " / " << c.answer;
  EXPECT_EQ(postcheck_tokens("1.2."), std::vector<std::string>{"1.2"});
  EXPECT_TRUE(postcheck_tokens(".5").empty());
  EXPECT_TRUE(postcheck_tokens("5.").empty());
  EXPECT_EQ(postcheck_tokens("a1.5 v1.2.10 3.5"), (std::vector<std::string>{"1.5", "1.2.10", "3.5"}));
  EXPECT_EQ(normalize_for_postcheck(" A\u3000B\n"), "ab");
  EXPECT_TRUE(has_self_correction("Sorry, I"));
}

TEST(DayDiary, Cleaning) {
  const std::string f = "```";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {f + "markdown\n今天写了三封邮件。\n" + f, "今天写了三封邮件。"},
      {f + "今天 写了 周报" + f, "今天 写了 周报"},
      {f + "Today I wrote\na report." + f, "Today I wrote a report."},
      {"## 小日记：\n- **上午**：开会\n- 下午：写代码", "上午：开会 下午：写代码"},
      {"Diary: “今天很充实。”", "今天很充实。"},
      {"“好”的一天", "“好”的一天"},
      {"小日记：日记：内容", "内容"},
      {f + "\n" + f, std::nullopt},
      {"日记：", std::nullopt},
      {"**", std::nullopt},
      {" \n\u3000 ", std::nullopt},
      {"“”", "“”"},
      {"a\r\n\r\nb\u3000\u3000c", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_diary_text(c.in), c.out) << c.in;

  EXPECT_EQ(clean_diary_text(han(140)), han(140));
  std::string cut120 = han(119) + "。" + han(180);
  EXPECT_EQ(clean_diary_text(cut120), han(119) + "。");
  std::string cut50 = han(49) + "。" + han(250);
  EXPECT_EQ(clean_diary_text(cut50), han(49) + "。" + han(89) + "…");
  const std::string family = "👨‍👩‍👧";
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += family;
  std::string expected;
  for (int i = 0; i < 139; ++i) expected += family;
  EXPECT_EQ(clean_diary_text(emoji), expected + "…");
}

}  // namespace
}  // namespace pelzan::llm
