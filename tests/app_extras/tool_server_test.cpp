#include "app/tool_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

using namespace pelzan::app;
using nlohmann::json;

namespace {

// Answers every request with the method it named; stays silent for what the real handler
// leaves unanswered.
class EchoHandler : public McpRequestHandler {
public:
    std::optional<json> handle_mcp_request(const json& m) override {
        ++calls;
        if (!m.is_object() || !m.contains("method") || !m["method"].is_string() || !m.contains("id"))
            return std::nullopt;
        std::string method = m["method"];
        if (method.starts_with("notifications/")) return std::nullopt;
        return json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"echo", method}}}};
    }
    int calls = 0;
};

struct Transcript {
    int code;
    std::string out;
    std::string err;
};

Transcript run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    EchoHandler h;
    int code = run_mcp_mode(in, out, err, h);
    return {code, out.str(), err.str()};
}

std::string framed(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ToolServer, TranscriptTable) {
    const std::string req1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string answer1 = R"({"id":1,"jsonrpc":"2.0","result":{"echo":"ping"}})";
    const std::string uni = R"({"jsonrpc":"2.0","id":"é","method":"工具"})";
    const std::string uni_answer = R"({"id":"é","jsonrpc":"2.0","result":{"echo":"工具"}})";
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"empty input", "", ""},
        {"blank and white-space lines", "\n   \n\t\r\n" + req1 + "\r\n\n", answer1 + "\n"},
        {"last line without line end", req1, answer1 + "\n"},
        {"broken json then a request", "{\"id\":1,\n" + req1 + "\n", answer1 + "\n"},
        {"trailing garbage after a value", req1 + " x\n" + req1 + "\n", answer1 + "\n"},
        {"notifications get nothing",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"notifications/x"})" "\n"
         R"({"jsonrpc":"2.0","method":"ping"})" "\n",
         ""},
        {"header framing counts bytes", "Content-Length: " + std::to_string(uni.size()) + "\r\nX-Other: 1\r\n\r\n" + uni,
         "Content-Length: " + std::to_string(uni_answer.size()) + "\r\n\r\n" + uni_answer},
        {"lower-case header then a line request", "content-length: +" + std::to_string(req1.size()) + "\n\n" + req1 + "\n" + req1 + "\n",
         framed(answer1) + answer1 + "\n"},
        {"broken body is skipped", framed("{nope}") + framed(req1), framed(answer1)},
    };
    for (const auto& c : cases) {
        Transcript r = run(c.input);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.output) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
    // The byte count differs from the character count for this answer.
    EXPECT_NE(uni_answer.size(), std::string("{\"id\":\"e\",\"jsonrpc\":\"2.0\",\"result\":{\"echo\":\"ab\"}}").size());
}

TEST(ToolServer, FatalInputEndsWithExitOne) {
    struct Case {
        const char* name;
        std::string input;
        std::string err_prefix;
    };
    const Case cases[] = {
        {"minus sign", "Content-Length: -5\r\n\r\n", "pelzan mcp error: invalid Content-Length: invalid digit"},
        {"letters", "Content-Length: abc\r\n\r\n", "pelzan mcp error: invalid Content-Length: invalid digit"},
        {"empty", "Content-Length:\r\n\r\n", "pelzan mcp error: invalid Content-Length: cannot parse integer from empty"},
        {"too many digits", "Content-Length: 99999999999999999999999\r\n\r\n", "pelzan mcp error: invalid Content-Length: number too large"},
        {"above the body cap", "Content-Length: 67108865\r\n\r\n{}", "pelzan mcp error: invalid Content-Length: body length exceeds"},
        {"body cut short", "Content-Length: 40\r\n\r\n{\"id\":1}", "pelzan mcp error: "},
        {"end right after headers", "Content-Length: 2\r\n\r\n", "pelzan mcp error: "},
        // A length far past the input is read as far as the input goes, not allocated ahead.
        {"length far past the input", "Content-Length: 40000001\r\n\r\n{}", "pelzan mcp error: failed to fill whole buffer"},
        {"invalid utf-8 line", "{\"id\":1,\"method\":\"\xff\"}\n", "pelzan mcp error: stream did not contain valid UTF-8"},
        // Refused once the limit is passed, also when no line feed ever comes.
        {"line above the body cap without a line end", std::string(kMaxMcpBodyBytes + 1, '['),
         "pelzan mcp error: line length exceeds the limit of 67108864 bytes"},
        {"header line above the body cap", "Content-Length: 2\r\nX-Pad: " + std::string(kMaxMcpBodyBytes, 'x') + "\r\n\r\n{}",
         "pelzan mcp error: line length exceeds the limit of 67108864 bytes"},
    };
    for (const auto& c : cases) {
        Transcript r = run(c.input);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.name << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(ToolServer, AnswersAreWrittenBeforeAFatalError) {
    const std::string req = R"({"jsonrpc":"2.0","id":7,"method":"a"})";
    Transcript r = run(req + "\nContent-Length: x\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string(R"({"id":7,"jsonrpc":"2.0","result":{"echo":"a"}})") + "\n");
}

TEST(ToolServer, WriteFailureIsFatal) {
    std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"a"})" "\n");
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EchoHandler h;
    auto r = run_mcp_stdio_server(in, out, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "failed to write to standard output");
}

}  // namespace
