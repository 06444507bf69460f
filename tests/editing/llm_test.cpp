// The edit commands' model requests against a fake chat-completions server on 127.0.0.1: the
// system prompt, user message and temperature each command sends, the answers they make of
// the replies, the 45-second deadline in virtual time, and an unconfigured model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "config/paths.hpp"
#include "config/services.hpp"
#include "core/clock.hpp"
#include "editing/edit.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::editing {
namespace {

using testsupport::FakeLlmServer;

config::AppServices services_for(const std::string& base) {
  config::AppConfig c;
  c.global_model_config.llm.provider_id = "openai";
  c.global_model_config.llm.model = "edit-model";
  config::LlmProviderInstance inst;
  inst.meta_id = "openai";
  inst.enabled = true;
  inst.base_url = base;
  inst.api_key = "sk-test";
  c.llm_providers["openai"] = inst;
  return config::make_app_services(config::make_config_handle(std::move(c)));
}

struct Sent {
  std::string system, user;
  double temperature = 0;
};

class EditLlmTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_edit_state_for_tests(); }
  void TearDown() override { reset_edit_state_for_tests(); }

  // The server answers with its replies in order (the last one again when they run out): each
  // test scripts all of them before its first request.
  void reply(const std::string& content) { server_.push(200, FakeLlmServer::answer(content)); }
  Sent last() {
    auto requests = server_.requests();
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return {};
    auto body = nlohmann::json::parse(requests.back().body);
    const auto& messages = body.at("messages");
    return {messages.at(0).at("content").get<std::string>(), messages.at(1).at("content").get<std::string>(),
            body.at("temperature").get<double>()};
  }
  // The provider hands the message to the model inside its content envelope.
  static std::string sent_as(const std::string& message) { return "<content>\n" + message + "\n</content>"; }

  FakeLlmServer server_;
  config::AppServices services_ = services_for(server_.base());
};

TEST_F(EditLlmTest, RewriteSendsItsPromptAndKeepsTheSelectionsWhiteSpace) {
  reply("<think>shorten it</think>\n<result>\u201cShort one.\u201d</result>");
  store_edit_selection("  A much longer sentence.\n");
  auto r = pelzan_edit_rewrite(services_, "  make it short \n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (CardReviseResult{true, "  Short one.\n", "  A much longer sentence.\n", std::nullopt}));
  const Sent s = last();
  EXPECT_EQ(s.system, rewrite_prompt());
  EXPECT_EQ(s.user, sent_as("<instruction>make it short</instruction>\n<selection>  A much longer sentence.\n</selection>"));
  EXPECT_NEAR(s.temperature, 0.3, 1e-6);

  auto again = pelzan_edit_rewrite(services_, "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no selection to edit");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(EditLlmTest, RewriteFailuresKeepTheSelection) {
  testsupport::LogCapture log("pelzan::commands::pelzan_edit", spdlog::level::info);
  reply("<think>nothing</think>");
  server_.push(500, R"({"error":"down"})");
  store_edit_selection("text");
  auto blank = pelzan_edit_rewrite(services_, " \u3000 ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (CardReviseResult{false, "text", "text", "empty instruction"}));
  EXPECT_FALSE(edit_selection_held());
  EXPECT_TRUE(server_.requests().empty());

  store_edit_selection("text");
  auto empty = pelzan_edit_rewrite(services_, "go");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (CardReviseResult{false, "text", "text", "empty answer"}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "[pelzan] speak-to-edit: empty answer"));

  store_edit_selection("text");
  auto failed = pelzan_edit_rewrite(services_, "go");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->text, "text");
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(*failed->error, "API 错误: {\"error\":\"down\"}");
}

TEST_F(EditLlmTest, AskAnswersAboutASelectionOrWritesADraft) {
  testsupport::LogCapture log("pelzan::commands::pelzan_edit", spdlog::level::info);
  reply("It means yes.");
  reply("Dear Ms Li,");
  store_edit_selection("Oui.");
  auto answer = pelzan_ask(services_, " what does it mean? ");
  EXPECT_EQ(answer, (AskResult{true, AskKind::Answer, "It means yes.", std::nullopt}));
  Sent s = last();
  EXPECT_EQ(s.system, question_prompt());
  EXPECT_EQ(s.user, sent_as("<question>what does it mean?</question>\n<selection>Oui.</selection>"));
  EXPECT_NEAR(s.temperature, 0.3, 1e-6);
  EXPECT_TRUE(log.has(spdlog::level::info, "[pelzan] ask (Answer): 13 chars"));
  EXPECT_EQ(json::to_text(answer), R"({"success":true,"kind":"answer","text":"It means yes.","error":null})");

  for (std::optional<std::string> held : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
    if (held) store_edit_selection(*held);
    auto draft = pelzan_ask(services_, "write to Ms Li");
    EXPECT_EQ(draft, (AskResult{true, AskKind::Draft, "Dear Ms Li,", std::nullopt}));
    s = last();
    EXPECT_EQ(s.system, writing_prompt());
    EXPECT_EQ(s.user, sent_as("<request>write to Ms Li</request>"));
    EXPECT_NEAR(s.temperature, 0.5, 1e-6);
  }
  const auto before = server_.requests().size();
  EXPECT_EQ(pelzan_ask(services_, "  "), (AskResult{false, AskKind::Draft, "", std::string("empty question")}));
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(EditLlmTest, CardReviseAndToneSendTheirMessages) {
  const testsupport::TempDir folder("editing-card");
  testsupport::EnvVar data{"XDG_DATA_HOME", folder.path().string()};
  settings::reset_settings_store_for_tests();
  ASSERT_TRUE(config::init_app_data_dir());

  testsupport::LogCapture log("pelzan::commands::pelzan_edit", spdlog::level::info);
  reply("<draft>\u4eca\u5929\u4e0b\u5927\u96e8\u3002</draft>");
  reply("<target>B</target>");
  reply("\u6362\u4e2a\u8bf4\u6cd5\u3002");
  auto revised = pelzan_card_revise(services_, " \u5927\u96e8 ", "\u4eca\u5929\u4e0b\u96e8", std::nullopt, 3);
  ASSERT_TRUE(revised) << revised.error();
  EXPECT_EQ(*revised, (CardReviseResult{true, "\u4eca\u5929\u4e0b\u5927\u96e8\u3002", "\u4eca\u5929\u4e0b\u96e8", std::nullopt}));
  Sent s = last();
  EXPECT_EQ(s.system, revise_prompt());
  EXPECT_EQ(s.user, sent_as("<draft>\u4eca\u5929\u4e0b" + std::string(kInsertionMarker) + "\u96e8</draft>\n<speech>\u5927\u96e8</speech>"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[pelzan] card revise (draft): 4 \u2192 6 chars"));

  auto target = pelzan_card_revise(services_, "b", "A b C", std::string("b"), std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (CardReviseResult{true, "B", "b", std::nullopt}));
  EXPECT_EQ(last().user, sent_as("<draft>A b C</draft>\n<speech>b</speech>\n<target>b</target>"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[pelzan] card revise (selection): 1 \u2192 1 chars"));

  // Checks before any request.
  const auto before = server_.requests().size();
  auto blank_target = pelzan_card_revise(services_, "  ", "draft", std::string(" "), 0);
  ASSERT_TRUE(blank_target);
  EXPECT_EQ(*blank_target, (CardReviseResult{false, "draft", "draft", "empty speech"}));
  EXPECT_EQ(pelzan_card_revise(services_, "x", std::string(4001, 'a'), std::nullopt, std::nullopt).error(),
            "no draft to revise");
  EXPECT_TRUE(pelzan_card_revise(services_, "", std::string(4000, 'a'), std::nullopt, std::nullopt));
  EXPECT_EQ(pelzan_card_revise(services_, "x", " \n\u3000", std::nullopt, std::nullopt).error(), "no draft to revise");
  // Tone: off before an unknown key before an empty draft.
  EXPECT_EQ(pelzan_card_tone(services_, "", "nope").error(), "tone options are off");
  auto prefs = settings::load_settings();
  prefs.card_tone_options = true;
  ASSERT_TRUE(settings::save_settings(prefs));
  EXPECT_EQ(pelzan_card_tone(services_, "", "Gentle").error(), "unknown tone: Gentle");
  EXPECT_EQ(pelzan_card_tone(services_, " ", "gentle").error(), "no draft to rewrite");
  EXPECT_EQ(server_.requests().size(), before);

  auto toned = pelzan_card_tone(services_, "\u4e0d\u884c\u3002", "gentle");
  ASSERT_TRUE(toned);
  EXPECT_EQ(*toned, (CardReviseResult{true, "\u6362\u4e2a\u8bf4\u6cd5\u3002", "\u4e0d\u884c\u3002", std::nullopt}));
  s = last();
  EXPECT_EQ(s.system, tone_prompt());
  EXPECT_EQ(s.user, sent_as("<tone>" + std::string(*tone_instruction("gentle")) + "</tone>\n<draft>\u4e0d\u884c\u3002</draft>"));
  EXPECT_NEAR(s.temperature, 0.3, 1e-6);
  settings::reset_settings_store_for_tests();
  config::reset_app_data_dir_for_tests();
}

TEST_F(EditLlmTest, NoModelConfiguredSendsNothing) {
  auto unset = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  store_edit_selection("sel");
  auto r = pelzan_edit_rewrite(unset, "go");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CardReviseResult{false, "sel", "sel", "\u5168\u5c40 LLM \u672a\u914d\u7f6e"}));
  EXPECT_EQ(pelzan_ask(unset, "q"), (AskResult{false, AskKind::Draft, "", std::string("\u5168\u5c40 LLM \u672a\u914d\u7f6e")}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(EditCompletion, TheDeadlineAnswersTimeoutAndDropsTheRequest) {
  testsupport::RawHttpServer silent({{"", true}});
  auto services = services_for(silent.base());
  core::FakeClock clock;
  CompletionEnv env;
  env.clock = &clock;
  auto result = std::async(std::launch::async, [&] { return run_edit_completion(services, "sys", "msg", 0.3f, env); });
  ASSERT_TRUE(silent.await_requests(1));
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds{44});
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
  clock.advance(std::chrono::seconds{1});
  ASSERT_EQ(result.wait_for(std::chrono::seconds{5}), std::future_status::ready);
  EXPECT_EQ(result.get().error(), "timeout");
  EXPECT_TRUE(silent.await_close()) << "the request was not cancelled";
}

}  // namespace
}  // namespace pelzan::editing
