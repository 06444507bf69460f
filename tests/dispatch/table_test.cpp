// The command table: its size and shape, exact name matching, the generated table against
// commands.json, and the bound bodies against the rows marked wired.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"

namespace pelzan::dispatch {
namespace {

using table::kCommands;

TEST(CommandTable, HasTheNamesKindsAndLengthsOfTheFrontEndsVocabulary) {
  ASSERT_EQ(table::kCount, 215u);
  std::size_t async = 0, bare = 0;
  std::map<std::size_t, int> lengths;
  std::set<std::string_view> names;
  for (const auto& c : kCommands) {
    async += c.async;
    bare += c.params.empty() && c.provided.empty();
    ++lengths[c.name.size()];
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(),
                            [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; }))
        << c.name;
  }
  EXPECT_EQ(table::kCount - async, 125u);
  EXPECT_EQ(async, 90u);
  EXPECT_EQ(bare, 51u);
  const std::map<std::size_t, int> expected = {
      {8, 1},   {9, 1},   {10, 2},  {11, 2},  {12, 6},  {13, 13}, {14, 7}, {15, 11}, {16, 14},
      {17, 18}, {18, 25}, {19, 16}, {20, 21}, {21, 12}, {22, 9},  {23, 7}, {24, 10}, {25, 13},
      {26, 3},  {27, 8},  {28, 6},  {29, 4},  {30, 2},  {31, 1},  {32, 1}, {33, 2}};
  EXPECT_EQ(lengths, expected);
}

TEST(CommandTable, MatchesTheWholeNameExactly) {
  for (std::size_t i = 0; i < table::kCount; ++i) EXPECT_EQ(table::find_command(kCommands[i].name), int(i));

  for (std::string_view miss : {"exit_ap", "Exit_app", "exit_app ", " exit_app", "EXIT_APP", "exit_apq",
                                "pelzan_digital_twin_save_card_pngs", ""}) {
    EXPECT_EQ(table::find_command(miss), -1) << miss;
  }
  EXPECT_EQ(table::find_command(std::string_view("exit_app\0", 9)), -1);
  EXPECT_GE(table::find_command("pelzan_digital_twin_save_card_png"), 0);
}

TEST(CommandTable, GeneratedTableIsTheDataFile) {
  std::ifstream in(std::string(PELZAN_SOURCE_DIR) + "/src/dispatch/commands.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  const auto& rows = doc.at("commands");
  ASSERT_EQ(rows.size(), table::kCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& c = kCommands[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row.at("name").get<std::string>(), c.name);
    EXPECT_EQ(row.at("kind").get<std::string>() == "async", c.async);
    EXPECT_EQ(row.at("module").get<std::string>(), c.module);
    EXPECT_EQ(row.at("wired").get<bool>(), c.wired);
    ASSERT_EQ(row.at("params").size(), c.params.size());
    for (std::size_t k = 0; k < c.params.size(); ++k) {
      EXPECT_EQ(row["params"][k].at("key").get<std::string>(), c.params[k].key);
      EXPECT_EQ(row["params"][k].at("optional").get<bool>(), c.params[k].optional);
    }
    ASSERT_EQ(row.at("provided").size(), c.provided.size());
    for (std::size_t k = 0; k < c.provided.size(); ++k)
      EXPECT_EQ(row["provided"][k].at("key").get<std::string>(), c.provided[k].key);
    EXPECT_EQ(row.contains("paths") ? row["paths"].size() : 0u, c.paths.size());
  }
}

TEST(CommandTable, EveryRowMarkedWiredHasItsBodyAndNoOtherRowHasOne) {
  auto dispatcher = Dispatcher::create();
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  std::vector<std::string_view> wired;
  for (const auto& c : kCommands)
    if (c.wired) wired.push_back(c.name);
  EXPECT_EQ((*dispatcher)->bound_commands(), wired);
}

TEST(CommandTable, PathRulesCoverTheCommandsThatTouchAPathThePageSends) {
  const std::map<std::string_view, table::PathAllow> expected = {
      {"export_history_audio", table::PathAllow::Chosen},
      {"pelzan_digital_twin_save_card_png", table::PathAllow::Chosen},
      {"pelzan_lexicon_import", table::PathAllow::Chosen},
      {"parse_sogou_lexicon_file", table::PathAllow::Chosen},
      {"add_custom_asr_model_dir", table::PathAllow::Chosen},
      {"transcribe_audio", table::PathAllow::ChosenOrOwn},
      {"pelzan_connector_connect", table::PathAllow::Chosen},
      {"pelzan_discard_wav", table::PathAllow::Body},
      {"pelzan_agent_dispatch", table::PathAllow::Body},
      {"remove_custom_asr_model_dir", table::PathAllow::Any},
  };
  std::map<std::string_view, table::PathAllow> found;
  for (const auto& c : kCommands)
    for (const auto& rule : c.paths) found.emplace(c.name, rule.allow);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(kCommands[table::find_command("pelzan_save_wav")].issues_path);
  EXPECT_TRUE(kCommands[table::find_command("get_history_audio")].bytes_answer);
}

}  // namespace
}  // namespace pelzan::dispatch
