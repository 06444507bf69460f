// The stdio tool server's framing: lines and "Content-Length:" headers, read from the input
// bytes, with a handler that answers every request. Checked besides "no crash": the loop ends
// (at the end of the input or with an error text), the handler is given only parsed messages,
// and every answer written is framed so that it reads back.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "app/tool_server.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz tool_server: %s\n", what);
  std::abort();
}

// Answers a request (an object with "id" and a text "method") with its own id.
class EchoHandler : public pelzan::app::McpRequestHandler {
 public:
  std::optional<nlohmann::json> handle_mcp_request(const nlohmann::json& message) override {
    ++requests;
    if (!message.is_object() || !message.contains("id") || !message.contains("method") ||
        !message["method"].is_string())
      return std::nullopt;
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"method", message["method"]}}}};
  }
  std::size_t requests = 0;
};

// Every answer the server wrote, read back in the framing it was written in.
std::size_t read_back(std::string_view out) {
  std::size_t count = 0;
  while (!out.empty()) {
    if (out.starts_with("Content-Length: ")) {
      const std::size_t end = out.find("\r\n\r\n");
      if (end == std::string_view::npos) fail("an answer header without its blank line");
      const std::size_t length = std::stoull(std::string(out.substr(16, end - 16)));
      if (end + 4 + length > out.size()) fail("an answer shorter than its Content-Length");
      auto body = nlohmann::json::parse(out.substr(end + 4, length), nullptr, false);
      if (body.is_discarded()) fail("an answer body that is not JSON");
      out.remove_prefix(end + 4 + length);
    } else {
      const std::size_t end = out.find('\n');
      if (end == std::string_view::npos) fail("an answer line without its end");
      auto line = nlohmann::json::parse(out.substr(0, end), nullptr, false);
      if (line.is_discarded()) fail("an answer line that is not JSON");
      out.remove_prefix(end + 1);
    }
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::ostringstream err;
  EchoHandler handler;
  const int code = pelzan::app::run_mcp_mode(in, out, err, handler);
  if (code != 0 && code != 1) fail("an exit code other than 0 or 1");
  if (code == 1 && err.str().rfind("pelzan mcp error: ", 0) != 0) fail("an error without its text");
  if (read_back(out.str()) > handler.requests) fail("more answers than requests");
  return 0;
}
