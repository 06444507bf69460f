// The agent lexicon: its sources, its merge and the substitution.
#include <gtest/gtest.h>

#include "agent/lexicon.hpp"
#include "config/services.hpp"
#include "support/env.hpp"

namespace pelzan::agent {
namespace {

namespace fs = std::filesystem;

config::AppServices services_with(bool enabled, std::vector<config::DictionaryEntry> entries) {
  config::AppConfig cfg;
  cfg.user_dictionary.enabled = enabled;
  cfg.user_dictionary.entries = std::move(entries);
  return config::make_app_services(config::make_config_handle(std::move(cfg)));
}

class LexiconTest : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("lexicon");
  fs::path memory_ = dir_ / "pelzan-memory.json";
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(LexiconTest, NothingWithoutSources) {
  auto s = services_with(false, {{"Pelzan", {"佩尔赞"}}});
  auto lex = build_agent_lexicon(s, memory_);
  EXPECT_TRUE(lex.entries.empty());
  EXPECT_EQ(lex.memory_count, 0u);
}

TEST_F(LexiconTest, DictionaryAndMemoriesMergeByTrimmedTerm) {
  testsupport::write_file(memory_, R"({"items":[
    {"kind":"term","text":"Pelzan","aliases":[" 配尔赞 ", 3, ""]},
    {"kind":"term","text":"   ","aliases":["x"]},
    {"kind":"term","status":"pending","text":"Pending"},
    {"kind":"memo","status":"rejected","text":"r"},
    {"kind":"memo","deleted":true},
    {"kind":"term","deleted":true,"text":"Gone"},
    {"kind":"todo"},
    {"kind":""},
    {"kind":"term","status":7,"text":"Shop","aliases":"no"},
    "not an object"
  ]})");
  auto s = services_with(true, {{"  Pelzan ", {"佩尔赞"}}, {"  ", {"lost"}}, {"Api", {}}});
  auto lex = build_agent_lexicon(s, memory_);
  ASSERT_EQ(lex.entries.size(), 3u);
  EXPECT_EQ(lex.entries[0].term, "Api");
  EXPECT_TRUE(lex.entries[0].aliases.empty());
  EXPECT_EQ(lex.entries[1].term, "Pelzan");
  EXPECT_EQ(lex.entries[1].aliases.size(), 2u);
  EXPECT_EQ(lex.entries[2].term, "Shop");
  EXPECT_EQ(lex.memory_count, 2u);  // the rejected memo and the todo

  testsupport::write_file(memory_, R"([{"kind":"term","text":"Bare"}])");
  EXPECT_EQ(build_agent_lexicon(s, memory_).entries.size(), 3u);  // Api, Bare, Pelzan
  testsupport::write_file(memory_, "{not json");
  EXPECT_EQ(build_agent_lexicon(s, memory_).memory_count, 0u);
}

TEST_F(LexiconTest, APoisonedConfigurationLeavesOutTheDictionaryOnly) {
  auto s = services_with(true, {{"Pelzan", {"佩尔赞"}}});
  try {
    auto g = s.config->lock();
    throw std::runtime_error("fail inside");
  } catch (const std::exception&) {
  }
  testsupport::write_file(memory_, R"([{"kind":"term","text":"Shop"}])");
  auto lex = build_agent_lexicon(s, memory_);
  ASSERT_EQ(lex.entries.size(), 1u);
  EXPECT_EQ(lex.entries[0].term, "Shop");
}

TEST(ApplyAgentLexicon, SubstitutionRules) {
  const std::vector<LexiconEntry> entries = {
      {"Alpha", {"阿尔法", "alpha"}},   // an alias equal to its term but for case is never used
      {"Beta", {"贝塔"}},
      {"Bravo", {"贝塔"}},              // a second term for the same alias
      {"ShopWeb", {"商店网站"}},
      {"Shop", {"商店"}},               // inside the longer alias
  };
  auto r = apply_agent_lexicon("阿尔法 alpha 贝塔 商店网站 商店 阿尔法", entries);
  EXPECT_EQ(r.text, "Alpha alpha Beta ShopWeb Shop Alpha");
  EXPECT_EQ(r.applied, (std::vector<std::string>{"商店网站 → ShopWeb", "阿尔法 → Alpha", "商店 → Shop", "贝塔 → Beta"}));
  ASSERT_EQ(r.ambiguities.size(), 1u);
  const auto& q = r.ambiguities[0];
  EXPECT_EQ(q.field, "term");
  EXPECT_EQ(q.question, "词条「贝塔」对应多个候选专有名词，确认使用哪一个？");
  EXPECT_EQ(q.selected_value, "Beta");
  ASSERT_EQ(q.options.size(), 2u);
  EXPECT_EQ(q.options[0], (IntentOption{"term-1", "Beta", "Beta", "原语音词: 贝塔", "默认首选"}));
  EXPECT_EQ(q.options[1], (IntentOption{"term-2", "Bravo", "Bravo", "原语音词: 贝塔", std::nullopt}));

  auto none = apply_agent_lexicon("nothing here", entries);
  EXPECT_EQ(none.text, "nothing here");
  EXPECT_TRUE(none.applied.empty());
  EXPECT_TRUE(none.ambiguities.empty());
}

}  // namespace
}  // namespace pelzan::agent
