// The composition of the polish system prompt and client, case by case.
#include <gtest/gtest.h>

#include "llm/structured_output.hpp"
#include "polish/pipeline.hpp"
#include "text/text.hpp"

namespace pelzan::polish {
namespace {

ComposeInput light(std::string tmpl = "Polish this.") {
  ComposeInput in;
  in.template_text = std::move(tmpl);
  in.scene_prompt_type = "lightPolish";
  in.light_polish = true;
  in.scene = llm::SceneCode::Chat;
  in.text = "你好";
  in.model = "m1";
  in.temperature = 0.7f;
  in.provider_id = "deepseek";
  in.instance.base_url = "http://x/v1";
  in.date_label = "2026-03-06（周五）";
  return in;
}

std::function<delivery::CursorContextBlock()> reader(std::optional<std::string> caret, std::optional<std::string> window,
                                                     int* calls = nullptr) {
  return [=] {
    if (calls) ++*calls;
    return delivery::CursorContextBlock{caret, window};
  };
}

TEST(ComposeFixedTexts, BasePromptAndRewriteSection) {
  EXPECT_EQ(text::count_chars(compact_base_prompt()), 603u);
  EXPECT_FALSE(compact_base_prompt().ends_with("\n"));
  const std::string r = rewrite_task_section("  Prompt. ", "b2");
  EXPECT_TRUE(r.starts_with("Prompt.\n\n【任务（系统要求，优先于上文关于输入输出格式的说法）】\n"));
  EXPECT_NE(r.find("changed 是用户刚改的 blank「b2」"), std::string::npos);
  EXPECT_TRUE(r.ends_with("不要 Markdown 代码块。"));
}

TEST(ComposeClient, StandardLightPolish) {
  auto in = light();
  int calls = 0;
  auto out = compose_polish_client(in, reader(std::string("左⟦光标⟧右"), std::nullopt, &calls));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.template_in_force);
  EXPECT_TRUE(out.boundary);
  EXPECT_FALSE(out.compact);
  EXPECT_FALSE(out.structured);
  EXPECT_TRUE(out.client.system_prompt.starts_with("Polish this."));
  EXPECT_NE(out.client.system_prompt.find("【轻度整理的边界（系统要求）】"), std::string::npos);
  EXPECT_NE(out.client.system_prompt.find("【场景：即时消息】"), std::string::npos);
  EXPECT_NE(out.client.system_prompt.find("<cursor_context>"), std::string::npos);
  EXPECT_FLOAT_EQ(out.client.temperature, 0.25f);
  EXPECT_TRUE(out.client.wrap_raw_transcript);
  EXPECT_EQ(out.client.config.provider_type, config::LlmProviderType::DeepSeek);
  EXPECT_EQ(out.client.config.base_url, "http://x/v1");
  EXPECT_EQ(out.client.structured_output, nullptr);

  in.temperature = 0.1f;
  EXPECT_FLOAT_EQ(compose_polish_client(in, reader(std::nullopt, std::nullopt)).client.temperature, 0.1f);
}

TEST(ComposeClient, BlankTemplateReadsNoCursorAndCapsNothing) {
  auto in = light("   ");
  in.kind = BlanksKind{{}, llm::kBlanksFull};
  in.blanks_mode = llm::kBlanksFull;
  int calls = 0;
  auto out = compose_polish_client(in, reader(std::string("c"), std::string("w"), &calls));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.client.system_prompt, "");
  EXPECT_FLOAT_EQ(out.client.temperature, 0.7f);
  EXPECT_FALSE(out.client.wrap_raw_transcript);
  EXPECT_FALSE(out.structured);
}

TEST(ComposeClient, CompactComposition) {
  auto in = light();
  in.blanks_mode = llm::kBlanksCompact;
  std::vector<llm::CorrectionPair> thirty;
  for (int i = 0; i < 30; ++i) thirty.emplace_back("w" + std::to_string(i), "r" + std::to_string(i));
  in.kind = BlanksKind{thirty, llm::kBlanksCompact};
  in.connector_context = std::string("  \n ");
  const std::string caret(300, 'c');
  std::string window(1350, 'a');
  window += std::string(650, 'z');
  auto out = compose_polish_client(in, reader(caret, window));
  const std::string& p = out.client.system_prompt;
  EXPECT_TRUE(out.compact);
  EXPECT_TRUE(out.structured);
  ASSERT_NE(out.client.structured_output, nullptr);
  EXPECT_TRUE(p.starts_with(compact_base_prompt()));
  EXPECT_EQ(p.find("【附加要求】"), std::string::npos);  // a light-polish scene without its own prompt
  EXPECT_NE(p.find("\n\n【已改过】w0→r0；"), std::string::npos);
  EXPECT_NE(p.find("w24→r24"), std::string::npos);
  EXPECT_EQ(p.find("w25→r25"), std::string::npos);
  EXPECT_NE(p.find("\n\n【光标附近】" + std::string(160, 'c') + "\n"), std::string::npos);
  EXPECT_EQ(p.find(std::string(161, 'c')), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n\n【窗口上下文】" + std::string(650, 'z')));
  EXPECT_EQ(p.find("  \n "), std::string::npos);
  EXPECT_EQ(p.find("【留空"), std::string::npos);  // no blanks appendix

  in.scene_prompt_type = "meetingSecretary";
  in.light_polish = true;
  auto extra = compose_polish_client(in, reader(std::nullopt, std::nullopt));
  EXPECT_NE(extra.client.system_prompt.find("\n\n【附加要求】Polish this."), std::string::npos);
  in.scene_prompt_type = "lightPolish";
  in.scene_has_custom_prompt = true;
  EXPECT_NE(compose_polish_client(in, reader(std::nullopt, std::nullopt)).client.system_prompt.find("【附加要求】"),
            std::string::npos);
}

TEST(ComposeClient, TranslateCustomAndRewrite) {
  auto in = light();
  in.light_polish = false;
  in.translate = true;
  in.blanks_mode = llm::kBlanksFull;
  in.kind = BlanksKind{{}, llm::kBlanksFull};
  auto tr = compose_polish_client(in, reader(std::nullopt, std::nullopt));
  EXPECT_FALSE(tr.boundary);
  EXPECT_TRUE(tr.structured);
  EXPECT_EQ(tr.client.system_prompt.find("【场景："), std::string::npos);
  EXPECT_EQ(tr.client.system_prompt.find("【轻度整理的边界"), std::string::npos);
  EXPECT_NE(tr.client.system_prompt.find("【安全约定（系统要求）】"), std::string::npos);

  auto rw = light();
  rw.light_polish = false;
  rw.kind = RewriteKind{"b1"};
  rw.blanks_mode = llm::kBlanksFull;
  int calls = 0;
  auto out = compose_polish_client(rw, reader(std::string("c"), std::nullopt, &calls));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out.structured);
  EXPECT_EQ(out.client.config.timeout_secs, 15u);
  ASSERT_NE(out.client.structured_output, nullptr);
  EXPECT_EQ(out.client.structured_output->strict_schema, llm::blanks_structured_output(llm::kBlanksFull).strict_schema);
  EXPECT_TRUE(out.client.system_prompt.starts_with("Polish this.\n\n【任务"));
  EXPECT_FALSE(out.client.wrap_raw_transcript);
}

TEST(PolishTimeouts, GrowWithTheText) {
  EXPECT_EQ(polish_timeout_secs(0, false), 60u);
  EXPECT_EQ(first_token_secs(0), 30u);
  EXPECT_EQ(polish_timeout_secs(100, false), 65u);
  EXPECT_EQ(polish_timeout_secs(1000, false), 130u);
  EXPECT_EQ(polish_timeout_secs(1000, true), 160u);
  EXPECT_EQ(polish_timeout_secs(200, true), 72u);
  EXPECT_EQ(first_token_secs(200), 40u);
}

}  // namespace
}  // namespace pelzan::polish
