#include "mcp_client/error.hpp"

#include <fmt/format.h>

namespace pelzan::mcp {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string McpError::text() const {
  return std::visit(
      Overloaded{
          [](const Network& e) { return "network error: " + e.text; },
          [](const Http& e) { return fmt::format("HTTP {}: {}", e.status, e.body); },
          [](const AuthorizationRequired&) { return std::string("authorization required"); },
          [](const Forbidden& e) {
            return e.challenge.error ? "forbidden (" + *e.challenge.error + ")" : std::string("forbidden");
          },
          [](const SessionExpired&) { return std::string("MCP session expired"); },
          [](const Rpc& e) { return fmt::format("MCP error {}: {}", e.code, e.message); },
          [](const Protocol& e) { return "protocol error: " + e.text; },
          [](const OAuth& e) { return "OAuth error: " + e.text; },
          [](const LoginNotCompleted& e) { return "login not completed: " + e.text; },
          [](const ClientNotConfigured& e) { return "client not configured: " + e.text; },
      },
      value);
}

}  // namespace pelzan::mcp
