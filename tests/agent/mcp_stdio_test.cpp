// `pelzan mcp` as a process: driven by the MCP SDK's client (a Node script beside this test),
// and one call in "Content-Length:" framing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_tools.hpp"
#include "history/commands.hpp"
#include "platform/process.hpp"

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

  // Runs a command to its end with stdin from `input`; answers stdout.
  std::string run(const std::vector<std::string>& argv, const std::string& input, int& exit_code) {
    const fs::path in = root_ / "stdin", out = root_ / "stdout";
    write_file(in, input);
    std::string script = "exec";
    for (const auto& a : argv) script += " '" + a + "'";
    script += " < '" + in.string() + "' > '" + out.string() + "'";
    auto child = platform::ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", script}, .err = platform::Stdio::Inherit});
    EXPECT_TRUE(child);
    if (!child) return {};
    auto status = child->wait();
    exit_code = status && status->exited ? status->code : -1;
    return read_file(out);
  }
};

TEST_F(McpStdioTest, TheSdkClientTalksToPelzanMcp) {
  int code = -1;
  const std::string out =
      run({"node", std::string(PELZAN_SOURCE_DIR) + "/tests/agent/mcp_stdio_client.js", program()}, "", code);
  ASSERT_EQ(code, 0) << out;
  const Json r = Json::parse(out);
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
  int code = -1;
  const std::string out = run({program(), "mcp"}, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, code);
  EXPECT_EQ(code, 0);
  const auto split = out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("Content-Length: ")) << out;
  const std::string answer = out.substr(split + 4);
  EXPECT_EQ(std::to_string(answer.size()), out.substr(16, split - 16));
  const Json a = Json::parse(answer);
  EXPECT_EQ(a["id"], 7);
  EXPECT_EQ(Json::parse(a["result"]["content"][0]["text"].get<std::string>())["count"], 1);
}

}  // namespace
}  // namespace pelzan::agent
