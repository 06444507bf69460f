// The memory commands and the learning commands through the real dispatcher.
#include <gtest/gtest.h>

#include "dispatch/command_table.hpp"
#include "app/small_commands.hpp"
#include "dictation/review.hpp"
#include "dispatch/fixture.hpp"
#include "memory/memory.hpp"
#include "app/memory_ports.hpp"

namespace pelzan::dispatch::testing {
namespace {

class MemoryDispatchTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    memory::reset_memory_store_for_tests();
    ASSERT_TRUE(config::init_app_data_dir());
    start();
    app::install_memory_ports(h().app());
  }
  void TearDown() override {
    app::reset_shell_commands_for_tests();
    dictation::install_review_ports({});
    DispatchTest::TearDown();
    memory::reset_memory_store_for_tests();
  }
  static void auto_approve(bool on) {
    auto s = settings::load_settings();
    s.auto_approve_terms = on;
    ASSERT_TRUE(settings::save_settings(s));
  }
};

TEST_F(MemoryDispatchTest, TheCommandsAreWired) {
  for (std::string_view name : {"pelzan_learn", "pelzan_confirm_term", "pelzan_learn_term", "pelzan_memory_add",
                                "pelzan_memory_list", "pelzan_memory_delete", "pelzan_memory_update",
                                "pelzan_lexicon_import"})
    EXPECT_TRUE(table::kCommands[table::find_command(name)].wired) << name;
}

TEST_F(MemoryDispatchTest, LearningCommandsAnswerByStatus) {
  auto r = invoke("pelzan_learn", {{"wrong", "他门"}, {"right", "他们"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "false") << "a pending term";
  r = invoke("pelzan_learn_term", {{"wrong", "塔门"}, {"right", "他们"}});
  EXPECT_EQ(r.json, "\"pending\"");
  r = invoke("pelzan_learn_term", {{"wrong", "要"}, {"right", "不要"}});
  EXPECT_EQ(r.json, "null");
  r = invoke("pelzan_confirm_term", {{"wrong", "他门"}, {"right", "他们"}});
  EXPECT_EQ(r.json, "true");
  auto_approve(true);
  r = invoke("pelzan_learn", {{"wrong", "像量库"}, {"right", "向量库"}});
  EXPECT_EQ(r.json, "true");
  const std::string config_text = read_file(user_data() / "config.json");
  EXPECT_NE(config_text.find("向量库 (像量库)"), std::string::npos);
}

TEST_F(MemoryDispatchTest, ThePickWindowLearnsItsPairAsApproved) {
  ASSERT_TRUE(app::pick_learning_port(h().app())("他门", "他们"));
  auto r = invoke("pelzan_memory_list", {{"kind", "term"}});
  ASSERT_TRUE(r.ok);
  auto items = Json::parse(r.json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "approved");
  EXPECT_TRUE(services_->config->lock_ignoring_poison()->user_dictionary.enabled);
}

TEST_F(MemoryDispatchTest, MemoryCommandsAnswerCompactItems) {
  auto added = invoke("pelzan_memory_add", {{"kind", "todo"}, {"text", " 买牛奶 "}, {"note", nullptr}});
  ASSERT_TRUE(added.ok) << added.json;
  const auto item = Json::parse(added.json);
  EXPECT_EQ(item["text"], "买牛奶");
  EXPECT_EQ(added.json.find(' '), std::string::npos) << added.json;
  EXPECT_EQ(added.json.rfind("{\"id\":", 0), 0u);

  EXPECT_EQ(invoke("pelzan_memory_add", {{"kind", "Todo"}, {"text", "x"}}).error(), "bad kind Todo");
  auto list = invoke("pelzan_memory_list", {{"kind", nullptr}, {"query", nullptr}});
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(Json::parse(list.json).size(), 1u);

  const std::string id = item["id"];
  auto bad = invoke("pelzan_memory_update", {{"id", id}, {"patch", "approved"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error().rfind("invalid args `patch` for command `pelzan_memory_update`: ", 0), 0u) << bad.error();
  auto updated = invoke("pelzan_memory_update", {{"id", id}, {"patch", {{"status", "pending"}, {"text", nullptr}, {"extra", 1}}}});
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(Json::parse(updated.json)["status"], "pending");
  EXPECT_EQ(invoke("pelzan_memory_update", {{"id", "none"}, {"patch", Json::object()}}).error(), "not found");
  auto deleted = invoke("pelzan_memory_delete", {{"id", id}});
  ASSERT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(invoke("pelzan_memory_list").json, "[]");
}

TEST_F(MemoryDispatchTest, AWordListPickedInADialogIsImported) {
  const fs::path list = root_ / "words.txt";
  write_file(list, "向量库(像量库)\n数据库\n12345\n");
  auto refused = invoke("pelzan_lexicon_import", {{"path", list.string()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("not chosen in a file dialog"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(*memory::memory_file_path()));

  auto pending = h().invoke_async("plugin:dialog|open", {{"options", Json::object()}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({.paths = {list.string()}}));
  ASSERT_TRUE(pending.wait().ok);
  auto imported = invoke("pelzan_lexicon_import", {{"path", list.string()}});
  ASSERT_TRUE(imported.ok) << imported.error();
  EXPECT_EQ(imported.json, R"({"added":2,"duplicates":0,"invalid":1,"truncated":0})");
  EXPECT_EQ(services_->config->lock_ignoring_poison()->user_dictionary.raw_text, "向量库 (像量库)\n数据库");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
