// The headless tool server: JSON-RPC 2.0 messages on standard input, answers on standard
// output, in line framing or "Content-Length:" header framing, one message at a time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

namespace pelzan::app {

// The owner of the server's methods and tools. Answers the response for a request, or nothing
// (a notification, a message without "id" or without a text "method").
class McpRequestHandler {
public:
    virtual ~McpRequestHandler() = default;
    virtual std::optional<nlohmann::json> handle_mcp_request(const nlohmann::json& message) = 0;
};

// The largest body a "Content-Length:" header may announce; a larger one is refused as an
// invalid length rather than allocated. A line (a message in line framing, a header line) longer
// than this ends the server the same way, read no further than the limit.
inline constexpr std::uint64_t kMaxMcpBodyBytes = 64ull * 1024 * 1024;

// Runs the loop over `in` and `out` until the input ends (success) or a fatal error (its text).
std::expected<void, std::string> run_mcp_stdio_server(std::istream& in, std::ostream& out,
                                                      McpRequestHandler& handler);

// The tool-server mode of the program over standard input and output: runs the loop and
// answers the process exit code (0 at end of input; 1 after printing
// "pelzan mcp error: <text>" to `err`).
int run_mcp_mode(McpRequestHandler& handler);
int run_mcp_mode(std::istream& in, std::ostream& out, std::ostream& err, McpRequestHandler& handler);

}  // namespace pelzan::app
