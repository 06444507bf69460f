// The local MCP server's request handling and its three read-only tools, over a real
// history.db made by the history module, a memory file and config.json in a private
// XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/mcp_server.hpp"
#include "config/paths.hpp"
#include "fake_tools.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "support/foreign_file.hpp"

namespace pelzan::agent {
namespace {

using namespace testing;
using Json = nlohmann::json;

class McpServerTest : public FakeToolsTest {
 protected:
  fs::path user_data_ = root_ / "data" / "pelzan" / "User Data";
  fs::path app_data_ = root_ / "data" / std::string(config::kAppIdentifier);

  Json call(const std::string& tool, Json args = Json::object()) {
    auto answer = handle_mcp_request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", args}}}});
    EXPECT_TRUE(answer);
    const auto& content = (*answer)["result"]["content"];
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    return Json::parse(content[0]["text"].get<std::string>());
  }
  void store(std::vector<history::HistoryRecord> records) {
    ASSERT_TRUE(history::save_history(records));
  }
  static history::HistoryRecord record(int n, std::string content, std::optional<std::string> raw = std::nullopt) {
    return {std::to_string(n), static_cast<std::uint64_t>(1'700'000'000'000 + n), std::move(content), 3, 1,
            std::move(raw)};
  }
};

TEST_F(McpServerTest, TheProtocolTable) {
  struct Case {
    Json message;
    std::optional<std::string> answer;  // compact JSON of the answer, nothing: no answer
  };
  const std::vector<Case> cases = {
      {{{"method", "tools/list"}}, std::nullopt},
      {{{"id", 1}}, std::nullopt},
      {{{"id", 1}, {"method", 5}}, std::nullopt},
      {{{"id", 1}, {"method", "notifications/initialized"}}, std::nullopt},
      {{{"id", nullptr}, {"method", "ping"}}, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {{{"id", "a"}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}},
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
       R"("serverInfo":{"name":"pelzan","version":"0.2.55"}}})"},
      {{{"id", 2}, {"method", "initialize"}},
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"pelzan","version":"0.2.55"}}})"},
      {{{"id", 3}, {"method", "resources/list"}},
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {{{"id", 4}, {"method", "tools/call"}},
       R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
      {{{"id", 5}, {"method", "tools/call"}, {"params", {{"name", "rm"}}}},
       R"({"error":{"code":-32602,"message":"Unknown tool: rm"},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto a = handle_mcp_request(c.message);
    if (!c.answer) {
      EXPECT_FALSE(a) << c.message.dump();
    } else {
      ASSERT_TRUE(a) << c.message.dump();
      EXPECT_EQ(a->dump(), *c.answer);
    }
  }
  auto list = handle_mcp_request({{"id", 9}, {"method", "tools/list"}});
  ASSERT_TRUE(list);
  const auto& tools = (*list)["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].dump(),
            R"({"description":"Read-only query of the user's recent Pelzan voice dictations (history.db).",)"
            R"j("inputSchema":{"properties":{"limit":{"description":"Max records (1..50, default 10)","type":"integer"},)j"
            R"("search":{"description":"Optional keyword filter","type":"string"}},"type":"object"},)"
            R"("name":"pelzan_recent_dictations"})");
  EXPECT_EQ(tools[1]["name"], "pelzan_memories");
  EXPECT_EQ(tools[2]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_FALSE(list->contains("nextCursor"));
}

TEST_F(McpServerTest, RecentDictationsWithoutAFileCreateNothing) {
  auto answer = handle_mcp_request({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "pelzan_recent_dictations"}}}});
  const std::string text = (*answer)["result"]["content"][0]["text"];
  EXPECT_EQ(text, "{\n  \"records\": []\n}");
  EXPECT_FALSE((*answer)["result"].contains("isError"));
  EXPECT_FALSE(fs::exists(user_data_ / "history.db"));
  EXPECT_FALSE(fs::exists(user_data_));
}

TEST_F(McpServerTest, RecentDictationsLimitsAndSearch) {
  std::vector<history::HistoryRecord> records;
  records.push_back(record(0, "old 机密 Needle"));  // the 201st newest
  for (int i = 1; i <= 200; ++i) records.push_back(record(i, "entry " + std::to_string(i)));
  records.push_back(record(300, "key sk-abcdefghijklmnop", std::string("raw only ÄPFEL")));
  store(records);

  struct Case {
    Json args;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{{"limit", 0}}, 1},    {{{"limit", 500}}, 50}, {{{"limit", -1}}, 10},
      {{{"limit", 2.5}}, 10}, {{{"limit", "5"}}, 10}, {Json::object(), 10},
      {{{"limit", 3}, {"search", "   "}}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(call("pelzan_recent_dictations", c.args)["count"], c.count) << c.args.dump();

  auto found = call("pelzan_recent_dictations", {{"search", "  äpfel "}});
  ASSERT_EQ(found["count"], 1);
  const auto& r = found["records"][0];
  EXPECT_EQ(r.dump(), R"({"content":"key [REDACTED]","durationSecs":3,"id":"300","rawContent":"raw only ÄPFEL",)"
                      R"("timestamp":1700000000300})");
  EXPECT_EQ(call("pelzan_recent_dictations", {{"search", "SK-ABCDEFGHIJKLMNOP"}})["count"], 1);
  EXPECT_EQ(call("pelzan_recent_dictations", {{"search", "needle"}})["count"], 0);
  EXPECT_TRUE(call("pelzan_recent_dictations", {{"limit", 1}})["records"][0]["rawContent"].is_string());
  EXPECT_TRUE(call("pelzan_recent_dictations", {{"search", "entry 200"}})["records"][0]["rawContent"].is_null());
}

TEST_F(McpServerTest, AnUnreadableDatabaseIsANote) {
  fs::create_directories(user_data_);
  testsupport::write_file(user_data_ / "history.db", "not a database at all, just text");
  EXPECT_EQ(call("pelzan_recent_dictations")["count"], 0);  // the statement fails
  if (::geteuid() == 0) return;                              // root reads any file
  fs::permissions(user_data_ / "history.db", fs::perms::none);
  EXPECT_EQ(call("pelzan_recent_dictations").dump(), R"({"note":"cannot open history.db read-only","records":[]})");
}

// Another account's files behind the data folders' names (history.db, a journal name of it, the
// memory file, config.json as links to them): none is read, and the server, which changes
// nothing, leaves each link where it is.
TEST_F(McpServerTest, FilesOfAnotherAccountAreNotRead) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  store({record(1, "the user's own words")});
  const fs::path other = root_ / "other-account";
  ASSERT_TRUE(testsupport::write_foreign_file(other / "memory.json", R"({"items":[{"kind":"todo","text":"theirs"}]})"));
  ASSERT_TRUE(testsupport::write_foreign_file(
      other / "config.json", R"({"userDictionary":{"enabled":true,"entries":[{"word":"Theirs","aliases":[]}]}})"));
  ASSERT_TRUE(testsupport::write_foreign_file(other / "history.db-wal", "their journal"));
  fs::create_directories(app_data_);
  fs::create_symlink(other / "memory.json", app_data_ / "pelzan-memory.json");
  fs::create_symlink(other / "config.json", user_data_ / "config.json");
  fs::create_symlink(other / "history.db-wal", user_data_ / "history.db-wal");

  EXPECT_EQ(call("pelzan_recent_dictations").dump(),
            R"({"note":"history.db-wal is a link to a file of another account; it is not read","records":[]})");
  auto memories = call("pelzan_memories");
  EXPECT_EQ(memories["memories"], Json::array());
  EXPECT_EQ(memories["dictionaryTerms"], Json::array());
  for (const char* link : {"history.db-wal", "config.json"}) EXPECT_TRUE(fs::is_symlink(user_data_ / link)) << link;
  EXPECT_TRUE(fs::is_symlink(app_data_ / "pelzan-memory.json"));

  // A link another account made there, to a file of the user's own, is not read either.
  fs::remove(user_data_ / "history.db-wal");
  testsupport::write_file(root_ / "users-journal", "the user's file");
  ASSERT_TRUE(testsupport::make_foreign_link(root_ / "users-journal", user_data_ / "history.db-wal"));
  EXPECT_EQ(call("pelzan_recent_dictations").dump(),
            R"({"note":"history.db-wal is a link made by another account; it is not read","records":[]})");
  EXPECT_TRUE(fs::is_symlink(user_data_ / "history.db-wal"));
  EXPECT_EQ(testsupport::read_file(root_ / "users-journal"), "the user's file");

  // Without it the user's own history is read.
  fs::remove(user_data_ / "history.db-wal");
  EXPECT_EQ(call("pelzan_recent_dictations")["count"], 1);
}

TEST_F(McpServerTest, Memories) {
  testsupport::write_file(app_data_ / "pelzan-memory.json", R"({"items":[
    {"kind":"todo","title":"buy sk-abcdefghijklmnop","content":"milk","aliases":["a"]},
    {"kind":"idea","text":"from text","status":"pending"},
    {"text":"no kind no status"},
    {"kind":"memo","status":"rejected","text":"r"},
    {"kind":"memo","status":"deleted","text":"d"},
    {"kind":"memo","deleted":true,"text":"tombstone"},
    {"kind":"term","text":"Pelzan","aliases":"odd"}
  ]})");
  const std::string cfg = R"({"version":1,"userDictionary":{"enabled":true,"entries":[{"word":"Pelzan","aliases":["佩尔赞"]}]}})";
  testsupport::write_file(user_data_ / "config.json", cfg);

  auto all = call("pelzan_memories");
  ASSERT_EQ(all["memories"].size(), 4u);
  EXPECT_EQ(all["memories"][0].dump(), R"({"aliases":["a"],"content":"milk","kind":"todo","title":"buy [REDACTED]"})");
  EXPECT_EQ(all["memories"][1]["content"], "from text");
  EXPECT_EQ(all["memories"][2]["kind"], "memo");
  EXPECT_TRUE(all["memories"][2]["title"].is_null());
  EXPECT_EQ(all["memories"][3]["aliases"], "odd");
  EXPECT_EQ(all["dictionaryTerms"].dump(), R"([{"aliases":["佩尔赞"],"word":"Pelzan"}])");

  auto todo = call("pelzan_memories", {{"kind", " TODO "}});
  EXPECT_EQ(todo["memories"].size(), 1u);
  EXPECT_EQ(todo["dictionaryTerms"], Json::array());
  auto term = call("pelzan_memories", {{"kind", "term"}});
  EXPECT_EQ(term["memories"].size(), 1u);
  EXPECT_EQ(term["dictionaryTerms"].size(), 1u);
  // The old configuration is read, never rewritten.
  EXPECT_EQ(testsupport::read_file(user_data_ / "config.json"), cfg);

  testsupport::write_file(user_data_ / "config.json", R"({"userDictionary":{"enabled":false,"entries":[{"word":"x"}]}})");
  EXPECT_EQ(call("pelzan_memories")["dictionaryTerms"], Json::array());
  testsupport::write_file(app_data_ / "pelzan-memory.json", R"([{"kind":"memo","content":"bare"}])");
  EXPECT_EQ(call("pelzan_memories")["memories"][0]["content"], "bare");
}

TEST_F(McpServerTest, SessionsAndThePathsOfBothModes) {
  tool("claude", "echo '[{\"id\":\"c1\",\"status\":\"busy\"},{\"id\":\"c2\",\"state\":\"blocked\"}]'");
  auto s = call("pelzan_sessions");
  EXPECT_EQ(s["count"], 2);
  EXPECT_EQ(s["sessions"][0]["sessionId"], "c2");
  EXPECT_EQ(s["sessions"][0].begin().key(), "cwd");  // members in key order

  auto paths = mcp_store_paths();
  EXPECT_EQ(paths.history_db, *history::history_db_path());
  EXPECT_EQ(paths.config_file, *config::user_data_subpath("config.json"));
  EXPECT_EQ(paths.memory_file, *config::default_app_data_location() / "pelzan-memory.json");
  EXPECT_EQ(paths.memory_file, app_data_ / "pelzan-memory.json");
}

}  // namespace
}  // namespace pelzan::agent
