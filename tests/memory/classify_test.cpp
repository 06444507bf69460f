// The classification of committed dictations, against a language-model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/small_commands.hpp"
#include "dictation/commit.hpp"
#include "dictation/review.hpp"
#include "memory/classify.hpp"
#include "app/memory_ports.hpp"
#include "memory/support.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"
#include "text/text.hpp"

namespace pelzan::memory::testing {
namespace {

using testsupport::FakeLlmServer;
using testsupport::LogCapture;
using testsupport::RawHttpServer;

class ClassifyTest : public MemoryTest {
 protected:
  void point_at(const std::string& base, std::optional<bool> enabled = std::nullopt) {
    auto c = services_->config->lock_ignoring_poison();
    c->global_model_config.llm.provider_id = "openai";
    c->global_model_config.llm.model = "m1";
    c->global_model_config.llm.enabled = enabled;
    config::LlmProviderInstance inst;
    inst.meta_id = "openai";
    inst.enabled = true;
    inst.base_url = base;
    inst.api_key = "sk-test";
    c->llm_providers["openai"] = inst;
  }
  std::vector<MemoryItem> items() { return cached().items; }
};

TEST(ClassificationPrompt, IsTheDataFileByteForByte) {
  const auto p = classification_prompt();
  EXPECT_EQ(p.size(), 736u);
  EXPECT_EQ(text::count_chars(p), 308u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 9);
  EXPECT_TRUE(p.starts_with("你是个人记忆助手。"));
  EXPECT_TRUE(p.ends_with("不值得记时输出：{\"kind\":\"none\"}"));
  EXPECT_NE(p.find("\n\n只输出一个 JSON 对象"), std::string_view::npos);
}

TEST(ClassificationAnswer, ParsesTheFirstToTheLastBrace) {
  using C = std::optional<Classification>;
  const std::pair<std::string, C> cases[] = {
      {R"({"kind":"TODO","text":"  明天交报告 "})", Classification{"todo", "明天交报告"}},
      {"好的，结果如下：{\"kind\":\"memo\",\"text\":\"门牌 3 号\"} 希望有帮助", Classification{"memo", "门牌 3 号"}},
      {"```json\n{\"kind\":\"Idea\",\"text\":\"x\"}\n```", Classification{"idea", "x"}},
      {R"({"kind":"memo","text":"a"} {"kind":"todo","text":"b"})", std::nullopt},
      {R"({"kind":"memo","text":"a"} 注意 } 结束)", std::nullopt},
      {R"({"kind":"none"})", std::nullopt},
      {R"({"kind":"term","text":"向量库"})", std::nullopt},
      {R"({"kind":"memo","text":"   "})", std::nullopt},
      {R"({"kind":"memo","text":5})", std::nullopt},
      {"no json at all", std::nullopt},
      {"} {", std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(parse_classification_answer(answer), want) << answer;
}

TEST(ClassificationWarning, TheNoteInItsDebugForm) {
  EXPECT_EQ(note_debug_form(std::nullopt), "None");
  EXPECT_EQ(note_debug_form("too long for \"ctx\" \\ 1"), R"(Some("too long for \"ctx\" \\ 1"))");
}

TEST_F(ClassifyTest, TheRequestAndTheStoredItem) {
  FakeLlmServer server;
  point_at(server.base());
  std::string answer_text;
  for (int i = 0; i < 150; ++i) answer_text += "字";
  server.push(200, FakeLlmServer::answer(R"({"kind":"MEETING","text":"  )" + answer_text + R"(  "})"));
  std::string dictated = "  明天上午十点开会讨论发布计划  ";
  for (int i = 0; i < 2100; ++i) dictated += "长";
  LogCapture log("pelzan::commands::pelzan_memory", spdlog::level::info);
  classify_dictation_memory(app(), dictated, std::nullopt);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(classification_prompt()));
  const std::string sent = body["messages"][1]["content"];
  EXPECT_TRUE(sent.find(dictated) != std::string::npos) << "the dictated text goes whole";
  EXPECT_NEAR(body["temperature"].get<double>(), 0.1, 1e-6);
  EXPECT_FALSE(body.contains("response_format"));

  const auto stored_items = stored().items;
  ASSERT_EQ(stored_items.size(), 1u);
  const auto& item = stored_items[0];
  EXPECT_EQ(item.kind, "meeting");
  EXPECT_TRUE(item.text == answer_text) << "150 characters kept whole";
  EXPECT_EQ(item.status, "pending");
  EXPECT_TRUE(*item.note == std::string(text::take_chars(dictated, 2000))) << "the first 2,000 characters";
  EXPECT_FALSE(item.source_app);
  EXPECT_EQ(item.created_at, now_millis(h().clock()));
  EXPECT_TRUE(log.contains("[pelzan] proposed memory item (meeting)"));
  EXPECT_EQ(events(), std::vector<std::string>{"pelzan-memory-changed"});
}

TEST_F(ClassifyTest, FailuresLogOneWarningOrNothing) {
  FakeLlmServer server;
  point_at(server.base());
  LogCapture log("pelzan::commands::pelzan_memory", spdlog::level::info);
  server.push(200, FakeLlmServer::answer(R"({"kind":"none"})"));
  classify_dictation_memory(app(), "一段足够长的文字内容", std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  FakeLlmServer failing;
  point_at(failing.base());
  failing.push(500, R"({"error":"boom"})");
  classify_dictation_memory(app(), "一段足够长的文字内容", std::nullopt);
  ASSERT_EQ(log.messages(spdlog::level::warn).size(), 1u);
  EXPECT_EQ(log.messages(spdlog::level::warn)[0], "[pelzan] classify failed: API 错误: {\"error\":\"boom\"}");
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ClassifyTest, TheSwitchOffSendsNothing) {
  FakeLlmServer server;
  point_at(server.base(), false);
  server.push(200, FakeLlmServer::answer(R"({"kind":"memo","text":"x"})"));
  classify_dictation_memory(app(), "一段足够长的文字内容", std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  point_at(server.base(), true);
  classify_dictation_memory(app(), "一段足够长的文字内容", std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(ClassifyTest, AModelPastThirtySecondsLeavesNoItemAndItsConnectionIsDropped) {
  RawHttpServer server({{.bytes = "", .wait_for_close = true}});
  point_at(server.base());
  std::thread task([&] { classify_dictation_memory(app(), "一段足够长的文字内容", std::nullopt); });
  ASSERT_TRUE(server.await_requests(1));
  ASSERT_TRUE(h().clock().await_waiters(1));
  h().clock().advance(std::chrono::seconds(30));
  task.join();
  EXPECT_TRUE(server.await_close());
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ClassifyTest, TwoCommitsThroughThePortYieldTwoItemsInTheOrderTheAnswersArrive) {
  FakeLlmServer server;
  point_at(server.base());
  // The first request to arrive is answered late.
  server.push({200, "application/json", FakeLlmServer::answer(R"({"kind":"todo","text":"慢的"})"), std::chrono::milliseconds(400)});
  server.push(200, FakeLlmServer::answer(R"({"kind":"memo","text":"快的"})"));
  auto s = settings::load_settings();
  s.classify_memory = true;
  ASSERT_TRUE(settings::save_settings(s));
  app::install_memory_ports(app());
  EXPECT_TRUE(dictation::spawn_memory_classification(app(), "下班记得去买牛奶和面包"));
  EXPECT_TRUE(dictation::spawn_memory_classification(app(), "明天下班记得去买牛奶"));
  EXPECT_TRUE(h().wait_for_event("pelzan-memory-changed", 2));
  const auto all = items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "快的");
  EXPECT_EQ(all[1].text, "慢的");
  EXPECT_EQ(all[1].status, "pending");
  dictation::install_review_ports({});
  app::reset_shell_commands_for_tests();
}

}  // namespace
}  // namespace pelzan::memory::testing
