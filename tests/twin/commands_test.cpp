// Profile generation, chat and draft against a real history.db, with a scripted model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.hpp"
#include "support/log_capture.hpp"
#include "twin/records.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kGoodAnswer = R"(```json
{"archetypeCode":" tsar ","archetype":" Direct Tyrant ","purity":50,"cardQuote":"Just\n do  it","shareQuote":" ship it ",
 "headline":" Blunt and fast ","briefStyleSummary":" Goal first. ",
 "briefTraits":[{"label":"a","detail":"b","evidence":"c"},{"label":" ","detail":"","evidence":"dropped"},
                {"label":"d","detail":"","evidence":""},{"label":"e","detail":"f","evidence":"g"},{"label":"h","detail":"i","evidence":"j"}],
 "speechTraits":[],"blindSpots":[{"label":"1","detail":"1","evidence":"1"},{"label":"2","detail":"2","evidence":"2"},{"label":"3","detail":"3","evidence":"3"}],
 "aiPrompt":" Be brief. "}
```)";

TEST(TwinProfileAnswer, CleaningAndCodes) {
  auto p = parse_twin_profile(kGoodAnswer, 6, 40, 123);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->version, 1u);
  EXPECT_EQ(p->generated_at, 123);
  EXPECT_EQ(p->active_days, 6u);
  EXPECT_EQ(p->sample_count, 40u);
  EXPECT_EQ(p->archetype_code, "TSAR");
  EXPECT_EQ(p->archetype, "Direct Tyrant");
  EXPECT_EQ(p->headline, "Blunt and fast");
  EXPECT_EQ(p->purity, 68);
  EXPECT_EQ(p->card_quote, "Just do it");
  EXPECT_EQ(p->share_quote, "ship it");
  EXPECT_EQ(p->ai_prompt, "Be brief.");
  ASSERT_EQ(p->brief_traits.size(), 3u);
  EXPECT_EQ(p->brief_traits[1], (TwinEvidenceItem{"d", "", ""}));
  EXPECT_EQ(p->brief_traits[2].label, "e");
  EXPECT_EQ(p->blind_spots.size(), 2u);

  auto with = [](const std::string& members) { return "{\"archetype\":\"A\",\"headline\":\"H\"" + members + "}"; };
  struct Code {
    std::string given, kept;
  };
  for (const auto& c : std::vector<Code>{{"tsar", "TSAR"}, {"MUTE", "MUTE"}, {"TSARS", ""}, {"ABCD", ""}, {"T S A R", ""}})
    EXPECT_EQ(parse_twin_profile(with(",\"archetypeCode\":\"" + c.given + "\""), 1, 1, 1)->archetype_code, c.kept) << c.given;
  struct Purity {
    int given, kept;
  };
  for (const auto& c : std::vector<Purity>{{0, 0}, {1, 68}, {50, 68}, {86, 86}, {97, 97}, {99, 98}, {120, 98}, {255, 98}})
    EXPECT_EQ(parse_twin_profile(with(",\"purity\":" + std::to_string(c.given)), 1, 1, 1)->purity, c.kept) << c.given;
  EXPECT_EQ(parse_twin_profile(with(""), 1, 1, 1)->purity, 0);

  EXPECT_TRUE(parse_twin_profile("Sure! Here: " + with("") + " Hope it helps.", 1, 1, 1));
  EXPECT_EQ(parse_twin_profile("I cannot do that.", 1, 1, 1).error(), "JSON object not found in LLM response");
  EXPECT_THAT(parse_twin_profile(with(",\"purity\":\"86\""), 1, 1, 1).error(), StartsWith("JSON parse failed: invalid type"));
  EXPECT_THAT(parse_twin_profile(with(",\"purity\":300"), 1, 1, 1).error(), StartsWith("JSON parse failed: "));
  EXPECT_THAT(parse_twin_profile(with(",\"purity\":86.5"), 1, 1, 1).error(), StartsWith("JSON parse failed: "));
  EXPECT_THAT(parse_twin_profile(with(",\"speechTraits\":[{\"label\":\"a\",\"detail\":\"b\"}]"), 1, 1, 1).error(),
              StartsWith("JSON parse failed: missing field `evidence`"));
  EXPECT_EQ(parse_twin_profile(R"({"archetype":"  ","headline":"H"})", 1, 1, 1).error(), "TWIN_INVALID_PROFILE");
  EXPECT_EQ(parse_twin_profile(R"({"archetype":"A"})", 1, 1, 1).error(), "TWIN_INVALID_PROFILE");
}

TEST_F(TwinModelTest, TheActivityGate) {
  for (int d = 0; d < 4; ++d) add("hello there " + std::to_string(d), d);
  for (int i = 0; i < 10; ++i) add("more " + std::to_string(i), 0, i + 1);
  EXPECT_EQ(generate_twin_profile(services_, "en", env_).error(), "TWIN_LOCKED");  // 4 days, 14 records
  EXPECT_TRUE(model_->seen().empty());
  add("fifteenth", 0, 50);  // 1 more record on a day already counted
  model_->answer(kGoodAnswer);
  EXPECT_TRUE(generate_twin_profile(services_, "en", env_));
  EXPECT_EQ(model_->seen().size(), 1u);
}

TEST_F(TwinModelTest, FiveActiveDaysOpenTheGate) {
  for (int d = 0; d < 5; ++d) add("day " + std::to_string(d), d);
  add("sixth", 0, 7);
  model_->answer(kGoodAnswer);
  auto p = generate_twin_profile(services_, "en", env_);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->sample_count, 6u);
}

TEST_F(TwinModelTest, FifteenRecordsWithFourTextsAreTooFew) {
  for (int i = 0; i < 11; ++i) add("   ", 0, i);
  for (int i = 0; i < 4; ++i) add("text " + std::to_string(i), 0, 100 + i);
  EXPECT_EQ(generate_twin_profile(services_, std::nullopt, env_).error(), "TWIN_NO_RECORDS");
  EXPECT_TRUE(model_->seen().empty());
}

TEST_F(TwinModelTest, GenerationAsksTheModelAndStoresWhatItAnswers) {
  testsupport::LogCapture capture("pelzan::commands::digital_twin", spdlog::level::info);
  testsupport::LogLines lines(capture, "pelzan::commands::digital_twin");
  for (int d = 0; d < 5; ++d) add("第" + std::to_string(d) + "天 说的话", d);
  model_->answer(kGoodAnswer);
  auto p = generate_twin_profile(services_, "EN", env_);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->active_days, 5u);
  EXPECT_EQ(p->sample_count, 5u);
  EXPECT_EQ(p->generated_at, 1700000000123);
  auto stored = get_twin_profile();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *p);
  EXPECT_TRUE(lines.has("[DigitalTwin] profile generated and cached (5 samples)"));

  ASSERT_EQ(model_->seen().size(), 1u);
  const auto seen = model_->seen()[0];
  EXPECT_EQ(seen.system_prompt, twin_generate_system_prompt(true));
  EXPECT_EQ(seen.input,
            "Active days: 5\nSample count: 5\n\n<context>\nNone\n</context>\n\n<samples>\n"
            "- 第0天 说的话\n- 第1天 说的话\n- 第2天 说的话\n- 第3天 说的话\n- 第4天 说的话\n</samples>");

  // In Chinese, with a context summary; a failed answer leaves the stored profile.
  auto prefs = settings::load_settings();
  prefs.personal_background = "产品经理";
  ASSERT_TRUE(settings::save_settings(prefs));
  model_->answer("no json here");
  EXPECT_EQ(generate_twin_profile(services_, std::nullopt, env_).error(), "JSON object not found in LLM response");
  EXPECT_EQ(model_->seen()[1].system_prompt, twin_generate_system_prompt(false));
  EXPECT_THAT(model_->seen()[1].input, StartsWith("活跃天数：5\n样本条数：5\n\n<context>\n个人背景：产品经理\n</context>\n\n<samples>\n- 第0天"));
  EXPECT_EQ(**get_twin_profile(), *p);
}

TEST_F(TwinModelTest, APoisonedLockStopsTheSaveAfterTheModelAnswered) {
  for (int d = 0; d < 5; ++d) add("utterance " + std::to_string(d), d);
  model_->answer(kGoodAnswer);
  twin_lock().set_poisoned(true);
  EXPECT_EQ(generate_twin_profile(services_, "en", env_).error(), "digital twin lock poisoned");
  EXPECT_EQ(model_->seen().size(), 1u);
  EXPECT_FALSE(fs::exists(profile_path()));
  EXPECT_EQ(twin_chat(services_, {{"user", "hi"}}, "en", env_).error(), "digital twin lock poisoned");
  EXPECT_EQ(twin_draft(services_, "x", "", "en", env_).error(), "digital twin lock poisoned");
}

// ---- chat ------------------------------------------------------------------------------------------

TEST(TwinChat, ConversationText) {
  std::vector<TwinChatMessage> m;
  for (int i = 1; i <= 15; ++i) m.push_back({i % 2 ? "user" : "assistant", "m" + std::to_string(i)});
  m.insert(m.begin() + 14, {"user", "   "});
  auto text = build_twin_conversation(m, 12, true);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith("Digital Twin: m4\n\nUser: m5\n\n"));
  EXPECT_TRUE(text->ends_with("User: m15"));

  auto roles = build_twin_conversation({{" Assistant ", "  hello  "}, {"TWIN", "a\nb"}, {"system", "s"}, {"bot", "b"}, {"", "e"}}, 12, false);
  EXPECT_EQ(*roles, "分身: hello\n\n分身: a\nb\n\n用户: s\n\n用户: b\n\n用户: e");
  EXPECT_EQ(build_twin_conversation({{"user", " \n"}}, 12, true).error(), "TWIN_EMPTY_MESSAGES");
  EXPECT_EQ(build_twin_conversation({}, 12, true).error(), "TWIN_EMPTY_MESSAGES");
}

TEST(TwinChat, Catchphrases) {
  auto found = scan_catchphrases({"ACTUALLY this is factually fine", "就是就是", "other"});
  EXPECT_EQ(found, (std::vector<Catchphrase>{{"actually", 2}, {"就是", 2}}));
  EXPECT_TRUE(scan_catchphrases({"其实 once only"}).empty());

  std::vector<std::string> twice;
  const std::vector<std::string> ten = {"其实", "我理解", "然后", "对吧", "好吧", "应该", "直接", "感觉", "basically", "literally"};
  for (const auto& p : ten) twice.push_back(p + " x " + p);
  auto eight = scan_catchphrases(twice);
  std::vector<std::string> sorted = ten;
  std::sort(sorted.begin(), sorted.end());
  sorted.resize(8);
  ASSERT_EQ(eight.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eight[i].phrase, sorted[i]);
  EXPECT_EQ(eight[0].phrase, "basically");

  auto ranked = scan_catchphrases({"就是 就是 就是 然后 然后"});
  EXPECT_EQ(ranked, (std::vector<Catchphrase>{{"就是", 3}, {"然后", 2}}));
}

TEST(TwinChat, ReplyCleaning) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"分身：你好", "你好"},
                                         {" Digital Twin: Sure. ", "Sure."},
                                         {"twin: hi", "twin: hi"},
                                         {"分身：分身：好", "分身：好"},
                                         {"Twin：  ok", "ok"},
                                         {"分身:好", "好"},
                                         {"  ", ""},
                                         {"Twin:", ""}})
    EXPECT_EQ(clean_twin_reply(c.in), c.out) << c.in;
}

TEST(TwinChat, ThePromptBlocks) {
  DigitalTwinProfile p;
  p.archetype = "Direct Tyrant";
  p.headline = "Blunt";
  p.brief_style_summary = "Goal first";
  const std::string bare = build_twin_chat_prompt(p, "", {}, "", true);
  EXPECT_EQ(bare, std::string(twin_text("chat_lead", true)) +
                      "\n\n<persona>\nArchetype: Direct Tyrant — Blunt\nBrief style: Goal first\n</persona>"
                      "\n\n<catchphrases>\nNone detected\n</catchphrases>\n\n<context>\nNone\n</context>"
                      "\n\n<recent_utterances>\nNone\n</recent_utterances>");
  p.ai_prompt = "Be brief";
  p.speech_traits = {{"Fast", "talks fast", "e"}};
  p.brief_traits = {{"Direct", "no fluff", "e"}, {"Terse", "short", "e"}};
  p.blind_spots = {{"Skips why", "no reasons", "e"}};
  const std::string full = build_twin_chat_prompt(p, "Background: x", {{"其实", 5}, {"actually", 3}}, "- hi", false);
  EXPECT_THAT(full, HasSubstr("<persona>\nArchetype: Direct Tyrant — Blunt\nBrief style: Goal first\nCore instruction: Be brief\n"
                              "Traits: Fast (talks fast); Direct (no fluff); Terse (short)\nBlind spots: Skips why (no reasons)\n</persona>"));
  EXPECT_THAT(full, HasSubstr("<catchphrases>\n其实 (5x), actually (3x)\n</catchphrases>"));
  EXPECT_TRUE(full.ends_with("\n\n<context>\nBackground: x\n</context>\n\n<recent_utterances>\n- hi\n</recent_utterances>"));
  EXPECT_THAT(build_twin_chat_prompt(std::nullopt, "", {}, "", false),
              HasSubstr("<persona>\n请直接根据下方真实听写记录还原口吻与思维方式。\n</persona>\n\n<catchphrases>\n暂无显著口头禅\n</catchphrases>"
                        "\n\n<context>\n无\n</context>\n\n<recent_utterances>\n无\n</recent_utterances>"));
}

TEST_F(TwinModelTest, ChatTurns) {
  EXPECT_EQ(twin_chat(services_, {{"user", "  "}}, "en", env_).error(), "TWIN_EMPTY_MESSAGES");
  EXPECT_TRUE(model_->seen().empty());

  // No profile and no history.
  model_->answer("Digital Twin: Sure, on it.");
  auto r = twin_chat(services_, {{"user", " ship it? "}}, "en", env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->reply, "Sure, on it.");
  EXPECT_THAT(model_->seen()[0].system_prompt, HasSubstr("<persona>\nGrounded in recent utterances below.\n</persona>"));
  EXPECT_THAT(model_->seen()[0].system_prompt, HasSubstr("<recent_utterances>\nNone\n</recent_utterances>"));
  EXPECT_EQ(model_->seen()[0].input,
            "<conversation>\nUser: ship it?\n</conversation>\nReply as the Digital Twin to the latest User message.");

  // A malformed profile counts as none; the history's phrases are found.
  write_file(profile_path(), "{broken");
  add("其实 我觉得 其实", 0, 1000);
  add("actually fine", 0, 2000);
  model_->answer("  分身：好的  ");
  auto zh = twin_chat(services_, {{"user", "好吗"}, {"assistant", "好"}}, std::nullopt, env_);
  ASSERT_TRUE(zh) << zh.error();
  EXPECT_EQ(zh->reply, "好的");
  const auto seen = model_->seen()[1];
  EXPECT_THAT(seen.system_prompt, HasSubstr("<persona>\n请直接根据下方真实听写记录还原口吻与思维方式。\n</persona>"));
  EXPECT_THAT(seen.system_prompt, HasSubstr("<catchphrases>\n其实 (2x)\n</catchphrases>"));
  EXPECT_THAT(seen.system_prompt, HasSubstr("<recent_utterances>\n- 其实 我觉得 其实\n- actually fine\n</recent_utterances>"));
  EXPECT_EQ(seen.input, "<conversation>\n用户: 好吗\n\n分身: 好\n</conversation>\n请以用户分身的身份（第一人称“我”）直接回复最新一条消息。");

  model_->answer("Twin:  ");
  EXPECT_EQ(twin_chat(services_, {{"user", "x"}}, "en", env_).error(), "TWIN_EMPTY_REPLY");
}

// ---- draft -----------------------------------------------------------------------------------------

TEST(TwinDraftAnswer, ReadingTheAnswer) {
  struct Case {
    std::string answer;
    std::optional<TwinDraft> draft;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"draft\":\" Hi! \",\"note\":\" Shorter. \"}\n```", TwinDraft{"Hi!", "Shorter."}},
      {"Here you go: {\"draft\":\"See you\"} enjoy", TwinDraft{"See you", ""}},
      {"  Just plain prose.  ", TwinDraft{"Just plain prose.", ""}},
      {"{\"draft\":\"\",\"note\":\"n\"}", TwinDraft{"{\"draft\":\"\",\"note\":\"n\"}", ""}},
      {"{\"draft\":5}", TwinDraft{"{\"draft\":5}", ""}},
      {"{\"draft\":null}", TwinDraft{"{\"draft\":null}", ""}},
      {"{\"draft\":\"a\",\"draft\":\"b\"}", TwinDraft{"{\"draft\":\"a\",\"draft\":\"b\"}", ""}},
      {"```\n```json\n{\"draft\":\"twice fenced\"}\n```\n```", TwinDraft{"twice fenced", ""}},
      {" \n\t", std::nullopt},
      {"```json\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = parse_twin_draft(c.answer);
    if (c.draft) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.draft);
    } else {
      EXPECT_EQ(r.error(), "TWIN_EMPTY_DRAFT");
    }
  }
}

TEST(TwinDraftAnswer, PromptAndUserMessage) {
  EXPECT_EQ(build_twin_draft_user_message("Email", "  see you tomorrow ", true),
            "Scenario: Email\nInput to draft/rewrite:\nsee you tomorrow");
  EXPECT_EQ(build_twin_draft_user_message("  ", "x", true), "Scenario: General message\nInput to draft/rewrite:\nx");
  EXPECT_EQ(build_twin_draft_user_message(" 回复老板 ", "x", false), "使用场景：回复老板\n待代写或润色的内容：\nx");
  EXPECT_EQ(build_twin_draft_user_message("", "x", false), "使用场景：日常沟通\n待代写或润色的内容：\nx");

  DigitalTwinProfile p;
  p.archetype = "A";
  p.headline = "H";
  p.brief_style_summary = "B";
  EXPECT_EQ(build_twin_draft_prompt(p, "", "- a", true),
            std::string(twin_text("draft_lead", true)) + "\n\n<persona>\nArchetype: A\nHeadline: H\nBrief style: B\nAI instruction: \n</persona>"
                "\n\n<context>\nNone\n</context>\n\n<real_utterances>\n- a\n</real_utterances>\n\n" +
                std::string(twin_text("draft_answer_form", true)));
  EXPECT_THAT(build_twin_draft_prompt(std::nullopt, "", "", false),
              HasSubstr("<persona>\n请直接从真实原话样本中还原他的表达习惯。\n</persona>\n\n<context>\n无\n</context>\n\n<real_utterances>\n无\n</real_utterances>"));
  EXPECT_THAT(build_twin_draft_prompt(std::nullopt, "", "", true), HasSubstr("<persona>\nInfer directly from <real_utterances>.\n</persona>"));
}

TEST_F(TwinModelTest, DraftRequests) {
  EXPECT_EQ(twin_draft(services_, " \n ", "Email", "en", env_).error(), "TWIN_EMPTY_INPUT");
  EXPECT_TRUE(model_->seen().empty());
  add("说的第一句", 0, 1);
  model_->answer("```json\n{\"draft\":\"明天见\",\"note\":\"更短\"}\n```");
  auto r = twin_draft(services_, " 明天见面 ", "", std::nullopt, env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (TwinDraft{"明天见", "更短"}));
  EXPECT_EQ(json::to_text(*r), R"({"draft":"明天见","note":"更短"})");
  EXPECT_EQ(model_->seen()[0].input, "使用场景：日常沟通\n待代写或润色的内容：\n明天见面");
  EXPECT_THAT(model_->seen()[0].system_prompt, HasSubstr("<real_utterances>\n- 说的第一句\n</real_utterances>"));
  model_->answer("   ");
  EXPECT_EQ(twin_draft(services_, "x", "", "en", env_).error(), "TWIN_EMPTY_DRAFT");
}

}  // namespace
}  // namespace pelzan::twin::testing
