// The dictionary page's commands through the real dispatcher.
#include <gtest/gtest.h>

#include "dispatch/command_table.hpp"
#include "dispatch/fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

TEST_F(DispatchTest, TheDictionaryCommandsAnswer) {
  start();
  for (std::string_view name : {"get_user_dictionary", "add_dictionary_entry", "save_user_dictionary",
                                "remove_dictionary_entry", "import_local_lexicon", "parse_sogou_lexicon_file",
                                "pelzan_term_suggestion"})
    EXPECT_TRUE(table::kCommands[table::find_command(name)].wired) << name;

  auto added = invoke("add_dictionary_entry", {{"entry", {{"word", "向量库"}}}});
  ASSERT_TRUE(added.ok) << added.error();
  auto got = invoke("get_user_dictionary");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"({"enabled":false,"entries":[{"word":"向量库","aliases":[]}],"threshold":0.13,"rawText":null})");
  EXPECT_EQ(invoke("add_dictionary_entry", {{"entry", {{"word", "向量库"}}}}).error(), "Entry '向量库' already exists");
  ASSERT_TRUE(invoke("save_user_dictionary", {{"dictionary", {{"enabled", true}, {"rawText", "a"}}}}).ok);
  EXPECT_EQ(invoke("remove_dictionary_entry", {{"word", "向量库"}}).error(), "Entry '向量库' not found");
  EXPECT_EQ(invoke("import_local_lexicon", {{"source", "sogou"}}).json,
            R"({"found":false,"words":[],"sourceLabel":"搜狗输入法词库"})");
  EXPECT_EQ(invoke("pelzan_term_suggestion", {{"before", "use gizmo now"}, {"after", "use Gizmo now"}}).json,
            R"({"wrong":"gizmo","right":"Gizmo"})");
  EXPECT_EQ(invoke("pelzan_term_suggestion", {{"before", "a"}, {"after", "a"}}).json, "null");
}

TEST_F(DispatchTest, ALexiconFileMustBeChosenInADialog) {
  start();
  const fs::path file = root_ / "words.txt";
  write_file(file, "你好\n世界\n");
  auto refused = invoke("parse_sogou_lexicon_file", {{"path", file.string()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("not chosen in a file dialog"), std::string::npos) << refused.error();

  auto pending = h().invoke_async("plugin:dialog|open", {{"options", {{"filters", Json::array()}}}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({.paths = {file.string()}}));
  ASSERT_TRUE(pending.wait().ok);
  auto read = invoke("parse_sogou_lexicon_file", {{"path", file.string()}});
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_EQ(read.json, R"(["你好","世界"])");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
