// The dictionary page's commands through the real dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "dispatch/command_table.hpp"
#include "dispatch/fixture.hpp"
#include "support/faults.hpp"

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

// A data folder whose writes fail until room is made: a small tmpfs filled to the last block
// where the test may mount one (root), else a User Data folder without write permission.
class DictionaryOnAFullDisk : public DispatchTest {
 protected:
  std::unique_ptr<testsupport::SmallTmpfs> disk_;

  void SetUp() override {
    DispatchTest::SetUp();
    disk_ = std::make_unique<testsupport::SmallTmpfs>(root_ / "data", "4m");
    if (!disk_->mounted() && ::geteuid() == 0) GTEST_SKIP() << "root may write anywhere and this one may not mount";
    ASSERT_TRUE(config::init_app_data_dir());
    start();
    fs::create_directories(user_data());
  }
  void TearDown() override {
    make_room();
    harness_.reset();
    disk_.reset();  // unmounted before the folder is removed
    DispatchTest::TearDown();
  }
  void fill() {
    if (disk_->mounted())
      disk_->fill();
    else
      ::chmod(user_data().c_str(), 0500);
  }
  void make_room() {
    if (disk_ && disk_->mounted())
      disk_->unfill();
    else
      ::chmod(user_data().c_str(), 0700);
  }
  std::string config_text() { return read_file(user_data() / "config.json"); }
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A change whose write failed stays in memory (the dictionary lists it); once there is room the
// same change tried again writes config.json and answers success, and the file holds it once;
// tried once more it answers success again and leaves the file as it is.
TEST_F(DictionaryOnAFullDisk, AChangeWhoseWriteFailedCanBeMadeAgain) {
  struct Case {
    const char* name;
    Json before;  // the dictionary saved before the disk fills
    std::string command;
    Json args;
    std::function<void(const Json& listed)> listed;  // get_user_dictionary once the change is made
    std::function<void(const std::string& file)> in_file;  // config.json once it is stored
    // Another change of the same word, still refused once this one is stored, and its error.
    std::string refused_command;
    Json refused_args;
    std::string refused_error;
  };
  const Json one_word = {{"enabled", true}, {"entries", {{{"word", "Kubernetes"}, {"aliases", {"cooper netties"}}}}}};
  const Case cases[] = {
      {"add", {{"enabled", true}}, "add_dictionary_entry", {{"entry", {{"word", "FullWord"}, {"aliases", {"fool word"}}}}},
       [](const Json& listed) {
         ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
         EXPECT_EQ(listed["entries"][0]["word"], "FullWord");
       },
       [](const std::string& file) {
         EXPECT_EQ(count(file, "\"FullWord\""), 1u) << file;
         EXPECT_EQ(count(file, "\"fool word\""), 1u) << file;
       },
       "add_dictionary_entry", {{"entry", {{"word", "FullWord"}, {"aliases", {"other"}}}}},
       "Entry 'FullWord' already exists"},
      {"edit", one_word, "save_user_dictionary",
       {{"dictionary", {{"enabled", true}, {"entries", {{{"word", "Kubernetes"}, {"aliases", {"k8s"}}}}}}}},
       [](const Json& listed) { EXPECT_EQ(listed["entries"][0]["aliases"], Json::array({"k8s"})) << listed.dump(); },
       [](const std::string& file) {
         EXPECT_EQ(count(file, "\"k8s\""), 1u) << file;
         EXPECT_EQ(count(file, "cooper netties"), 0u) << file;
       },
       "", {}, ""},
      {"delete", one_word, "remove_dictionary_entry", {{"word", "Kubernetes"}},
       [](const Json& listed) { EXPECT_TRUE(listed["entries"].empty()) << listed.dump(); },
       [](const std::string& file) { EXPECT_EQ(count(file, "Kubernetes"), 0u) << file; }, "remove_dictionary_entry",
       {{"word", "NeverThere"}}, "Entry 'NeverThere' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(invoke("save_user_dictionary", {{"dictionary", c.before}}).ok);
    const std::string file_before = config_text();

    fill();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a retry on the full disk fails the same way
      auto failed = invoke(c.command, c.args);
      ASSERT_FALSE(failed.ok) << failed.json;
      EXPECT_EQ(failed.error().rfind("Failed to write config: ", 0), 0u) << failed.error();
      EXPECT_EQ(config_text(), file_before);
      c.listed(invoke("get_user_dictionary").value());
    }

    make_room();
    auto retried = invoke(c.command, c.args);
    ASSERT_TRUE(retried.ok) << retried.json;
    c.listed(invoke("get_user_dictionary").value());
    c.in_file(config_text());
    // Tried yet again (a second retry, a double click): the change is made, nothing is written.
    const std::string stored = config_text();
    auto again = invoke(c.command, c.args);
    EXPECT_TRUE(again.ok) << again.json;
    c.listed(invoke("get_user_dictionary").value());
    EXPECT_EQ(config_text(), stored);
    if (!c.refused_command.empty()) {
      EXPECT_EQ(invoke(c.refused_command, c.refused_args).error(), c.refused_error);
    }
  }
}

}  // namespace
}  // namespace pelzan::dispatch::testing
