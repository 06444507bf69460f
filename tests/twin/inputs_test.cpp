// The shared inputs of the twin's model requests: the language choice, the history sample, the
// context summary, reading JSON out of an answer, and the one model call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "model_fixture.hpp"
#include "support/log_capture.hpp"
#include "text/text.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin::testing {
namespace {

using ::testing::ElementsAre;

std::vector<history::HistoryRecord> records_of(const std::vector<std::string>& contents) {
  std::vector<history::HistoryRecord> out;
  for (const auto& c : contents) {
    history::HistoryRecord r;
    r.content = c;
    out.push_back(r);
  }
  return out;
}

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST(TwinTexts, TheDataFilesAreTheOnesReviewed) {
  struct Pin {
    const char* name;
    std::size_t bytes;
    const char* sha256;
  };
  const std::vector<Pin> pins = {
      {"en/generate_system", 3422, "a69a5dac7ae221ee835d4d6f6cdde48badf4d368ae3be05a7b788763eb1af135"},
      {"zh/generate_system", 4044, "daba2f282db279971819b136dab4ef652d412747b2406012919ebc6b74e04e70"},
      {"en/chat_lead", 302, "cba4646933753b643a8c1aa94ae68e5c909107406f7a61abba2825178db1a9b8"},
      {"zh/chat_lead", 362, "e70b1aeecebf324cc8c9d11c47e4454f4cf5d1a7cfb25bb237ef29ed25548819"},
      {"en/chat_instruction", 53, "841d6e11d58d06d443ee6ab12e5b184942499159078f7706dba1fe56cb7333b2"},
      {"zh/chat_instruction", 87, "f62e97badd471f4acc96e9af8d978be7a47d398a90069868b68e5fc687f49fd9"},
      {"en/draft_lead", 211, "1c694d394a603c2c2825a8917e2df99832ca5189c61dd50033db3228c41cdbee"},
      {"zh/draft_lead", 293, "c9dadbdeeaa1c376c74b0e8ee1067dd9a996a5657bf09513a44853def95012d2"},
      {"en/draft_answer_form", 191, "a4e8380dca688727950fe133b8ced78ec515d701ac8ccf87d1bb1b0e41fd669b"},
      {"zh/draft_answer_form", 218, "f28dbc2da863afa2061fb9b068fe2f6b04c984e17daf34d95516d87a02601504"},
      {"catchphrases", 217, "2c6f69accfffc99afc37cf8da2fa792e6a45ce2ed1a79486504d17088754baed"},
  };
  for (const auto& p : pins) {
    SCOPED_TRACE(p.name);
    const auto t = twin_text(p.name);
    EXPECT_EQ(t.size(), p.bytes);
    EXPECT_EQ(sha256_hex(t), p.sha256);
  }
  EXPECT_EQ(text::count_chars(twin_generate_system_prompt(true)), 3420u);
  EXPECT_TRUE(twin_generate_system_prompt(true).ends_with("MUST be 150-300 chars."));
  EXPECT_TRUE(twin_generate_system_prompt(false).ends_with("口吻直接实用。"));
  EXPECT_EQ(twin_catchphrase_list().size(), 26u);
  EXPECT_EQ(twin_catchphrase_list().front(), "其实");
  EXPECT_EQ(twin_catchphrase_list().back(), "literally");
}

TEST(TwinInputs, LanguageChoice) {
  for (const char* en : {"en", "EN", "en-US", "EN-us", " english ", "En"}) EXPECT_TRUE(is_english_lang(std::string(en))) << en;
  for (const char* zh : {"zh", "zh-CN", "e", "", "  ", "fr", " e n"}) EXPECT_FALSE(is_english_lang(std::string(zh))) << zh;
  EXPECT_FALSE(is_english_lang(std::nullopt));
}

TEST(TwinInputs, SamplesSkipBlanksCutUtterancesAndKeepToTheBudget) {
  auto s = build_twin_samples(records_of({" \t\n ", "one\n\n two\tthree", "\u3000", "four"}), 2, 8000, 360);
  EXPECT_EQ(s.text, "- one two three\n- four");
  EXPECT_THAT(s.utterances, ElementsAre("one two three", "four"));
  EXPECT_EQ(s.count, 2u);

  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "说";
  auto cut = build_twin_samples(records_of({chinese}), 220, 8000, 360);
  EXPECT_EQ(cut.utterances[0].size(), 1080u);

  // Chat: 222-character lines count 223 each; a 21st would bring the total to 4,683.
  std::vector<std::string> long_lines(30, std::string(300, 'a'));
  auto chat = build_twin_samples(records_of(long_lines), 40, 4500, 220);
  EXPECT_EQ(chat.count, 20u);
  EXPECT_EQ(text::count_chars(chat.text), 20u * 223 - 1);

  // The first line is taken whatever the budget; the sample stops at the first line past it.
  auto first = build_twin_samples(records_of({std::string(50, 'x'), std::string(50, 'y'), "z"}), 10, 10, 360);
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(first.text, "- " + std::string(50, 'x'));

  auto none = build_twin_samples(records_of({"", " "}), 10, 100, 100);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.count, 0u);
}

TEST(TwinInputs, ContextSummaryLines) {
  settings::PelzanSettings s;
  ContextGraph g;
  EXPECT_EQ(build_twin_context(s, g, true), "");
  s.personal_background = "   ";
  s.personal_style_rules = {"", "先说结论"};
  EXPECT_EQ(build_twin_context(s, g, false), "已设定表达习惯：；先说结论");
  s.personal_background = " PM at a startup ";
  s.personal_style_rules = {"short", "no emoji"};
  EXPECT_EQ(build_twin_context(s, g, true), "Background: PM at a startup\nExplicit style rules: short；no emoji");

  for (int i = 0; i < 20; ++i) {
    ContextEntity e;
    e.name = "e" + std::to_string(i);
    e.kind = "topic";
    e.mentions = static_cast<std::uint32_t>(i % 4 == 0 ? 10 : i);
    g.entities.push_back(e);
  }
  g.entities[0].summary = std::string(100, 's');
  g.entities[4].summary = "  ";
  s = {};
  const std::string line = build_twin_context(s, g, true);
  // Most mentions first; e0, e4, e8, e10, e12 and e16 share 10 and keep the graph's order.
  EXPECT_EQ(line,
            "Frequent people/orgs/topics: e19 (topic), e18 (topic), e17 (topic), e15 (topic), e14 (topic), e13 (topic), "
            "e11 (topic), e0 (topic: " + std::string(60, 's') + "), e4 (topic), e8 (topic), e10 (topic), e12 (topic), "
            "e16 (topic), e9 (topic), e7 (topic)");
  EXPECT_TRUE(build_twin_context(s, g, false).starts_with("常提到的实体与主题：e19 (topic)、e18 (topic)、"));
}

TEST(TwinInputs, CodeFencesAndJsonObjects) {
  struct Fence {
    std::string in, out;
  };
  const std::vector<Fence> fences = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Here it is:\n```json\n{\"a\":1}\n```\nThanks!", "{\"a\":1}"},
      {"```json\n{\"a\":1}", "{\"a\":1}"},
      {"  see ```this", "see ```this"},
      {"  plain text \n", "plain text"},
      {"```", ""},
  };
  for (const auto& f : fences) EXPECT_EQ(strip_code_fence(f.in), f.out) << f.in;

  struct Obj {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Obj> objects = {
      {R"(say {"a":"}"} ok)", R"({"a":"}"})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"(} {"a":{"b":1}} })", R"({"a":{"b":1}})"},
      {R"({"a":1)", std::nullopt},
      {R"({"a":"x\"}"})", R"({"a":"x\"}"})"},
      {R"("{ quoted" {"b":1})", R"({"b":1})"},
      {"no braces", std::nullopt},
  };
  for (const auto& o : objects) {
    auto r = find_json_object(o.in);
    if (o.out)
      EXPECT_EQ(r.value_or("<none>"), *o.out) << o.in;
    else
      EXPECT_FALSE(r) << o.in;
  }
}

TEST(TwinInputs, TimeOutGrowsWithThePrompt) {
  EXPECT_EQ(twin_timeout_secs(0), 60u);
  EXPECT_EQ(twin_timeout_secs(100), 65u);
  EXPECT_EQ(twin_timeout_secs(1000), 130u);
  EXPECT_EQ(twin_timeout_secs(10000), 850u);
  EXPECT_EQ(twin_timeout_secs(12000), 1010u);
}

TEST_F(TwinModelTest, TheModelCallSettingsAndOutcomes) {
  testsupport::LogCapture capture("pelzan::commands::digital_twin", spdlog::level::info);
  testsupport::LogLines lines(capture, "pelzan::commands::digital_twin");
  model_->answer("");
  auto empty = twin_llm_call("sys ✓", std::string(995, 'i'), services_, env_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  ASSERT_EQ(model_->seen().size(), 1u);
  const auto seen = model_->seen()[0];
  EXPECT_EQ(seen.system_prompt, "sys ✓");
  EXPECT_FLOAT_EQ(seen.temperature, 0.6f);
  EXPECT_FALSE(seen.wrap_raw_transcript);
  EXPECT_FALSE(seen.has_schema);
  EXPECT_EQ(seen.timeout_secs, 130u);
  EXPECT_EQ(seen.model, "twin-model");
  EXPECT_TRUE(lines.has("[DigitalTwin] calling LLM: system=5 chars, input=995 chars, provider=ollama"));

  config::AppServices cool = config::make_app_services(config::make_config_handle(configured(0.2f)));
  model_->answer("  kept as it is  ");
  EXPECT_EQ(*twin_llm_call("s", "i", cool, env_), "  kept as it is  ");
  EXPECT_FLOAT_EQ(model_->seen().back().temperature, 0.2f);

  model_->push(llm::LlmOutcome{"x", std::string("模型没有回答"), std::nullopt, false});
  EXPECT_EQ(twin_llm_call("s", "i", services_, env_).error(), "模型没有回答");
  model_->push(llm::LlmOutcome{"x", std::nullopt, std::nullopt, false});
  EXPECT_EQ(twin_llm_call("s", "i", services_, env_).error(), "TWIN_LLM_FAILED");
  model_->push(std::unexpected(std::string("LLM request failed: timeout")));
  EXPECT_EQ(twin_llm_call("s", "i", services_, env_).error(), "LLM request failed: timeout");

  const auto before = model_->seen().size();
  config::AppServices none = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  EXPECT_EQ(twin_llm_call("s", "i", none, env_).error(), "全局 LLM 未配置");
  EXPECT_EQ(model_->seen().size(), before);
}

}  // namespace
}  // namespace pelzan::twin::testing
