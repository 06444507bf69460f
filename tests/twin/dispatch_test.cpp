// The twin's commands through the real dispatcher, with the front end's argument shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "twin/twin.hpp"

namespace pelzan::dispatch::testing {
namespace {

using ::testing::HasSubstr;

fs::path app_dir(const fs::path& root) { return root / "data" / std::string(config::kAppIdentifier); }

TEST_F(DispatchTest, TwinStoreCommandsAnswer) {
  config::install_app_data_resolver(config::default_app_data_location);
  start();
  for (const char* name : {"pelzan_digital_twin_get", "pelzan_context_get", "pelzan_context_save",
                           "pelzan_digital_twin_save_card_png"}) {
    const int row = table::find_command(name);
    ASSERT_GE(row, 0) << name;
    EXPECT_TRUE(table::kCommands[row].wired) << name;
  }

  auto none = invoke("pelzan_digital_twin_get");
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_EQ(none.json, "null");

  twin::DigitalTwinProfile p;
  p.archetype = "A";
  {
    auto g = twin::twin_lock().lock();
    ASSERT_TRUE(twin::save_twin_profile(p));
  }
  auto got = invoke("pelzan_digital_twin_get");
  ASSERT_TRUE(got.ok) << got.error();
  EXPECT_EQ(got.json,
            R"({"version":1,"generatedAt":0,"activeDays":0,"sampleCount":0,"archetype":"A","headline":"",)"
            R"("briefStyleSummary":"","briefTraits":[],"speechTraits":[],"blindSpots":[],"aiPrompt":"",)"
            R"("archetypeCode":"","purity":0,"cardQuote":"","shareQuote":""})");

  auto empty = invoke("pelzan_context_get");
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.json, R"({"version":1,"entities":[],"edges":[]})");

  Json graph = {{"entities", Json::array({{{"id", "o1"}, {"name", " Acme "}, {"kind", "organization"}, {"mentions", 0}}})},
                {"edges", Json::array({{{"id", "e1"}, {"srcId", "u_self"}, {"rel", "CLIENT_OR_ORG"}, {"dstId", "o1"},
                                        {"confidence", 0.7}}})}};
  auto saved = invoke("pelzan_context_save", {{"graph", graph}});
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(saved.json,
            R"({"version":1,"entities":[{"id":"o1","name":"Acme","kind":"org","summary":"","aliases":[],"corrections":[],)"
            R"("firstSeen":"","lastSeen":"","mentions":1,"source":"manual"}],"edges":[{"id":"e1","srcId":"u_self",)"
            R"("rel":"CLIENT_OR_ORG","dstId":"o1","fact":"","validAt":"","invalidAt":null,"supersededBy":null,"confidence":0.7}]})");
  const std::string on_disk = read_file(app_dir(root_) / "pelzan-context.json");

  // Arguments that cannot be read fail in the dispatcher and write nothing.
  Json no_rel = graph;
  no_rel["edges"][0].erase("rel");
  auto refused = invoke("pelzan_context_save", {{"graph", no_rel}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error(), HasSubstr("`graph`"));
  EXPECT_THAT(refused.error(), HasSubstr("missing field `rel`"));
  Json text_mentions = graph;
  text_mentions["entities"][0]["mentions"] = "2";
  EXPECT_FALSE(invoke("pelzan_context_save", {{"graph", text_mentions}}).ok);
  EXPECT_EQ(read_file(app_dir(root_) / "pelzan-context.json"), on_disk);
}

TEST_F(DispatchTest, TheCardIsWrittenOnlyWhereTheUserChose) {
  start();
  const std::string png64 = core::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + "body");
  const fs::path target = root_ / "Pictures" / "Pelzan-VBTI-CMDR-3x4.png";
  auto refused = invoke("pelzan_digital_twin_save_card_png", {{"path", target.string()}, {"pngBase64", png64}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error(), HasSubstr("not chosen"));
  EXPECT_FALSE(fs::exists(target));

  grants_->grant_chosen(target);
  auto written = invoke("pelzan_digital_twin_save_card_png", {{"path", target.string()}, {"pngBase64", png64}});
  ASSERT_TRUE(written.ok) << written.error();
  EXPECT_EQ(written.value(), target.string());
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(DispatchTest, TwinModelCommandsAnswer) {
  testsupport::FakeLlmServer llm;
  llm.push(200, testsupport::FakeLlmServer::answer("Digital Twin: Sounds good."));
  {
    auto config = services_->config->lock();
    ASSERT_TRUE(config);
    auto& c = config->get();
    c.global_model_config.llm.provider_id = "ollama";
    c.global_model_config.llm.model = "twin-model";
    c.global_model_config.llm.temperature = 0.9f;
    config::LlmProviderInstance instance;
    instance.meta_id = "ollama";
    instance.enabled = true;
    instance.base_url = llm.base() + "/v1";
    c.llm_providers["ollama"] = instance;
  }
  start();
  for (const char* name : {"pelzan_digital_twin_generate", "pelzan_digital_twin_chat", "pelzan_digital_twin_draft"}) {
    const int row = table::find_command(name);
    ASSERT_GE(row, 0) << name;
    EXPECT_TRUE(table::kCommands[row].wired) << name;
  }

  EXPECT_EQ(invoke("pelzan_digital_twin_generate", {{"lang", "en"}}).error(), "TWIN_LOCKED");
  EXPECT_EQ(invoke("pelzan_digital_twin_draft", {{"input", "  "}, {"scenario", ""}}).error(), "TWIN_EMPTY_INPUT");
  auto no_role = invoke("pelzan_digital_twin_chat", {{"messages", Json::array({{{"content", "hi"}}})}});
  EXPECT_FALSE(no_role.ok);
  EXPECT_THAT(no_role.error(), HasSubstr("`messages`"));
  EXPECT_THAT(no_role.error(), HasSubstr("missing field `role`"));
  EXPECT_TRUE(llm.requests().empty());

  auto chat = invoke("pelzan_digital_twin_chat",
                     {{"messages", Json::array({{{"role", "user"}, {"content", " hi "}}})}, {"lang", "en"}});
  ASSERT_TRUE(chat.ok) << chat.error();
  EXPECT_EQ(chat.json, R"({"reply":"Sounds good."})");
  ASSERT_EQ(llm.requests().size(), 1u);
  const auto body = Json::parse(llm.requests()[0].body);
  EXPECT_EQ(body["model"], "twin-model");
  EXPECT_NEAR(body["temperature"].get<double>(), 0.6, 1e-6);
  EXPECT_THAT(body.dump(), HasSubstr("User: hi"));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
