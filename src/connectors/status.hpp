// The status of one catalogue entry as the connector commands answer it: the descriptor's
// members, its availability, the stored connection's state, its MCP status and its route.
// Computed afresh for every answer; nothing of it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/catalog.hpp"
#include "connectors/records.hpp"

namespace pelzan::connectors {

struct McpConnectorStatus {
  std::string url;
  bool dcr = false;
  bool client_configured = false;
  bool connectable = false;
  bool operator==(const McpConnectorStatus&) const = default;
};

struct ConnectorStatus {
  const ConnectorDescriptor* descriptor = nullptr;
  ConnectorAvailability availability = ConnectorAvailability::ComingSoon;
  bool connected = false;
  std::optional<std::string> account;
  std::optional<std::string> connected_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::uint64_t item_count = 0;
  TextMap config;
  std::optional<McpConnectorStatus> mcp;
  std::optional<std::string> route;
  bool native = false;
};

// "mcp" or "native" when the config's route is exactly that, else "token".
std::string_view connection_route(const TextMap& config);
// Only a hosted-MCP entry of the MCP catalogue gives a status.
std::optional<McpConnectorStatus> mcp_connector_status(std::string_view id);
ConnectorAvailability connector_availability(const ConnectorDescriptor& descriptor);
ConnectorStatus build_connector_status(const ConnectorDescriptor& descriptor, const Connection* connection);

// Compact JSON in the member order of the answer.
std::string connector_status_to_json(const ConnectorStatus& status);
// {"connectors": [50 statuses in catalogue order], "credentialStore": "file"}.
std::string connector_list_to_json(const std::vector<ConnectorStatus>& statuses);
std::vector<ConnectorStatus> build_connector_list(const ConnectionMap& connections);

}  // namespace pelzan::connectors
