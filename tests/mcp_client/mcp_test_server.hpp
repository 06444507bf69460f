// The MCP client tests' names for the shared handler server of the test support.
#pragma once

#include "support/scripted_http_server.hpp"

namespace pelzan::mcp::testing {

using SeenRequest = testsupport::RecordedRequest;
// The shared handler server; its address names the endpoint path "/mcp" unless told otherwise.
class McpTestServer : public testsupport::HandlerHttpServer {
 public:
  std::string url(const std::string& path = "/mcp") const { return base() + path; }
};

}  // namespace pelzan::mcp::testing
