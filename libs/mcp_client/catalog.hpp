// The built-in table of the 50 outside services the connectors know, and how each is reached:
// the vendor's hosted MCP endpoint, the operating system, the program's own reader, or not at
// all. Read-only, for the whole process.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pelzan::mcp {

enum class ConnectorAccessKind { HostedMcp, Native, Reader, Unavailable };

struct ConnectorAccess {
  ConnectorAccessKind kind = ConnectorAccessKind::Unavailable;
  std::string_view url;  // HostedMcp only: the vendor's endpoint (https)
  bool operator==(const ConnectorAccess&) const = default;
};

struct ConnectorCatalogEntry {
  ConnectorAccess access;
  ConnectorAccess alternative;
  std::string_view id;
  std::string_view note;
};

// The 50 rows in their order.
std::span<const ConnectorCatalogEntry> connector_catalog();

// The row whose id equals `id` byte for byte, or nothing.
const ConnectorCatalogEntry* find_connector(std::string_view id);

}  // namespace pelzan::mcp
