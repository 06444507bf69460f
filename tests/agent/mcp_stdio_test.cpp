// `pelzan mcp` as a process: driven by the MCP SDK's client (a Node script beside this test),
// one call in "Content-Length:" framing, and the input a careless or hostile client sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include "app/tool_server.hpp"
#include "fake_tools.hpp"
#include "history/commands.hpp"
#include "history/db.hpp"
#include "history/history.hpp"

extern char** environ;

namespace pelzan::agent {
namespace {

using namespace testing;
using Json = nlohmann::json;

std::string program() { return testsupport::in_build(PELZAN_PROGRAM); }

class McpStdioTest : public FakeToolsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(history::save_history({{"2", 1'700'000'000'002, "fix the LOGIN page", 4, 4, std::nullopt},
                                       {"1", 1'700'000'000'001, "hello", 1, 1, std::string("helo")}}));
    write_file(root_ / "data" / "com.pelzan.desktop" / "pelzan-memory.json",
               R"({"items":[{"kind":"idea","text":"dark mode"}]})");
    tool("claude", "echo '{\"sessions\":[{\"id\":\"s1\",\"status\":\"blocked\",\"cwd\":\"/w/shop\"}]}'");
  }

  struct Outcome {
    int code = -1;  // the exit code, or minus the signal that ended the process
    std::string out;
    std::string err;
  };

  // Runs a command to its end with stdin from `input` and stderr into a file. Stdout goes into a
  // file, or with `output_closed` into a pipe whose reading end is closed before the program
  // starts: a client that has stopped reading.
  Outcome run(const std::vector<std::string>& argv, const std::string& input, bool output_closed = false) {
    const fs::path in = root_ / "stdin", out = root_ / "stdout", err = root_ / "stderr";
    write_file(in, input);
    write_file(out, "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipe_fds[2] = {-1, -1};
    if (output_closed) {
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      ::close(pipe_fds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    Outcome o;
    EXPECT_EQ(spawned, 0) << argv[0];
    if (spawned != 0) return o;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    o.out = read_file(out);
    o.err = read_file(err);
    return o;
  }

  // The line-framed answer to request `id` whose tool payload is `payload`, as the server writes it.
  static std::string tool_answer_line(int id, const Json& payload) {
    const Json text_item = {{"type", "text"}, {"text", payload.dump(2)}};
    const Json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", Json::array({text_item})}}}};
    return answer.dump() + "\n";
  }
};

TEST_F(McpStdioTest, TheSdkClientTalksToPelzanMcp) {
  const Outcome o = run({"node", std::string(PELZAN_SOURCE_DIR) + "/tests/agent/mcp_stdio_client.js", program()}, "");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json r = Json::parse(o.out);
  EXPECT_EQ(r["server"]["name"], "pelzan");
  EXPECT_EQ(r["server"]["version"], "0.2.55");
  ASSERT_EQ(r["tools"].size(), 3u);
  EXPECT_EQ(r["tools"][0]["name"], "pelzan_recent_dictations");
  EXPECT_EQ(r["tools"][0]["inputSchema"]["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(r["tools"][2]["name"], "pelzan_sessions");
  EXPECT_EQ(r["calls"]["dictations"]["count"], 2);
  EXPECT_EQ(r["calls"]["dictations"]["records"][0]["content"], "fix the LOGIN page");
  EXPECT_EQ(r["calls"]["dictations"]["records"][1]["rawContent"], "helo");
  EXPECT_EQ(r["calls"]["search"]["count"], 1);
  EXPECT_EQ(r["calls"]["memories"]["memories"][0]["content"], "dark mode");
  EXPECT_EQ(r["calls"]["memories"]["dictionaryTerms"], Json::array());
  EXPECT_EQ(r["calls"]["sessions"]["count"], 1);
  EXPECT_EQ(r["calls"]["sessions"]["sessions"][0]["state"], "blocked");
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_FALSE(fs::exists(root_ / "data" / "pelzan" / "User Data" / "config.json"));  // nothing written
}

TEST_F(McpStdioTest, AnswersInTheFramingOfTheRequest) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"pelzan_sessions"}})";
  const Outcome o = run({program(), "mcp"}, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string& out = o.out;
  const auto split = out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("Content-Length: ")) << out;
  const std::string answer = out.substr(split + 4);
  EXPECT_EQ(std::to_string(answer.size()), out.substr(16, split - 16));
  const Json a = Json::parse(answer);
  EXPECT_EQ(a["id"], 7);
  EXPECT_EQ(Json::parse(a["result"]["content"][0]["text"].get<std::string>())["count"], 1);
}

TEST_F(McpStdioTest, ARowThatIsNotUtf8KeepsItsEmptyValuesAndTheOtherRows) {
  {
    auto path = history::history_db_path();
    ASSERT_TRUE(path) << path.error();
    auto db = history::Connection::open(*path, 5000);
    ASSERT_TRUE(db) << db.error();
    // Written by something that did not check its text: content and raw text are not UTF-8.
    ASSERT_TRUE(db->exec("INSERT INTO history (id, timestamp, content, duration, word_count, raw_content) VALUES "
                         "('4', 1700000000004, 'later', 2, 1, NULL), "
                         "('3', 1700000000003, CAST(X'626164ff20726f77' AS TEXT), 9, 2, CAST(X'c328' AS TEXT))"));
  }
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pelzan_recent_dictations"}})" "\n";
  const Outcome o = run({program(), "mcp"}, request);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto record = [](const char* id, std::int64_t at, const char* content, Json raw, int secs) {
    return Json{{"id", id}, {"timestamp", at}, {"content", content}, {"rawContent", std::move(raw)}, {"durationSecs", secs}};
  };
  const Json payload = {{"count", 4},
                        {"records", Json::array({record("4", 1'700'000'000'004, "later", nullptr, 2),
                                                 record("3", 1'700'000'000'003, "", nullptr, 9),
                                                 record("2", 1'700'000'000'002, "fix the LOGIN page", nullptr, 4),
                                                 record("1", 1'700'000'000'001, "hello", "helo", 1)})}};
  EXPECT_EQ(o.out, tool_answer_line(1, payload));
}

TEST_F(McpStdioTest, AClientThatStopsReadingEndsTheServerWithItsError) {
  const Outcome o = run({program(), "mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", true);
  EXPECT_EQ(o.code, 1) << "ended by signal " << -o.code;
  EXPECT_EQ(o.err, "pelzan mcp error: failed to write to standard output\n");
}

TEST_F(McpStdioTest, ALineLongerThanTheBodyLimitIsRefused) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Exactly at the limit a line is read (white space only: skipped); one byte more is refused,
  // and nothing after it is read.
  const std::string input = ping + "\n" + std::string(app::kMaxMcpBodyBytes, ' ') + "\n" +
                            std::string(app::kMaxMcpBodyBytes + 1, 'a') + "\n" + ping + "\n";
  const Outcome o = run({program(), "mcp"}, input);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(o.err, "pelzan mcp error: line length exceeds the limit of 67108864 bytes\n");
}

}  // namespace
}  // namespace pelzan::agent
