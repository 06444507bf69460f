// The reading of a hosted MCP server's listing answers: a tools/call result (structured
// content, JSON text or Markdown-like list lines) turned into connector items, and the tool
// choice over a tools/list page. At most 200 items, each with a title.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/mcp_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As a text element of the content, and, when it is JSON, as a whole result and a tool list.
  pelzan::mcp::CallToolResult as_text;
  as_text.content.push_back(nlohmann::json{{"type", "text"}, {"text", std::string(bytes)}});
  auto items = connectors::items_from_tool_result(as_text, connectors::ItemKind::Page);
  if (items.size() > connectors::kMcpItemLimit) std::abort();
  for (const auto& item : items) {
    if (item.title.empty()) std::abort();
  }
  const auto parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  if (auto result = pelzan::mcp::read_call_tool_result(parsed)) {
    if (connectors::items_from_tool_result(*result, connectors::ItemKind::Issue).size() > connectors::kMcpItemLimit) {
      std::abort();
    }
  }
  if (parsed.is_array()) {
    std::vector<pelzan::mcp::Tool> tools;
    for (const auto& element : parsed) {
      if (auto tool = pelzan::mcp::read_tool(element)) tools.push_back(std::move(*tool));
    }
    if (connectors::pick_listing_tool("linear", tools).size() > 2) std::abort();
  }
  return 0;
}
