#include "connectors/status.hpp"

#include <array>

#include "connectors/status_json.hpp"
#include "mcp_client/catalog.hpp"

namespace pelzan::connectors {

namespace {

using ojson = nlohmann::ordered_json;

// The vendors whose hosted servers accept dynamic client registration.
constexpr std::array<std::string_view, 9> kDcrIds{"jira",   "notion",  "linear",   "monday",    "gitlab",
                                                   "clickup", "todoist", "intercom", "confluence"};

bool is_dcr(std::string_view id) {
  for (auto d : kDcrIds) {
    if (d == id) return true;
  }
  return false;
}

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

std::string_view connection_route(const TextMap& config) {
  auto it = config.find("route");
  if (it != config.end() && (it->second == "mcp" || it->second == "native")) return it->second;
  return "token";
}

std::optional<McpConnectorStatus> mcp_connector_status(std::string_view id) {
  const auto* entry = mcp::find_connector(id);
  if (entry == nullptr || entry->access.kind != mcp::ConnectorAccessKind::HostedMcp) return std::nullopt;
  McpConnectorStatus s;
  s.url = std::string(entry->access.url);
  s.dcr = is_dcr(id);
  s.client_configured = false;
  s.connectable = s.dcr || s.client_configured;
  return s;
}

ConnectorAvailability connector_availability(const ConnectorDescriptor& d) {
  if (d.implemented) return ConnectorAvailability::Available;
  const auto mcp_status = mcp_connector_status(d.id);
  if (mcp_status && mcp_status->connectable) return ConnectorAvailability::Available;
  if (d.auth == ConnectorAuth::OAuth) return ConnectorAvailability::NotConfigured;
  if (mcp_status) return ConnectorAvailability::NotConfigured;
  return ConnectorAvailability::ComingSoon;
}

ConnectorStatus build_connector_status(const ConnectorDescriptor& d, const Connection* connection) {
  ConnectorStatus s;
  s.descriptor = &d;
  s.availability = connector_availability(d);
  s.mcp = mcp_connector_status(d.id);
  if (connection != nullptr) {
    s.connected = true;
    if (!connection->account.empty()) s.account = connection->account;
    s.connected_at = connection->connected_at;
    s.last_sync_at = connection->last_sync_at;
    s.last_error = connection->last_error;
    s.item_count = connection->item_count;
    s.config = connection->config;
    s.route = std::string(connection_route(connection->config));
  }
  return s;
}

std::vector<ConnectorStatus> build_connector_list(const ConnectionMap& connections) {
  std::vector<ConnectorStatus> out;
  for (const auto& d : connector_descriptors()) {
    auto it = connections.find(std::string(d.id));
    out.push_back(build_connector_status(d, it == connections.end() ? nullptr : &it->second));
  }
  return out;
}

ojson connector_status_value(const ConnectorStatus& s) {
  ojson out = ojson::parse(serialize_connector_descriptor(*s.descriptor));
  out["availability"] = serialize_connector_availability(s.availability);
  out["connected"] = s.connected;
  out["account"] = or_null(s.account);
  out["connectedAt"] = or_null(s.connected_at);
  out["lastSyncAt"] = or_null(s.last_sync_at);
  out["lastError"] = or_null(s.last_error);
  out["itemCount"] = s.item_count;
  ojson config = ojson::object();
  for (const auto& [k, v] : s.config) config[k] = v;
  out["config"] = std::move(config);
  if (s.mcp) {
    out["mcp"] = {{"url", s.mcp->url},
                  {"dcr", s.mcp->dcr},
                  {"clientConfigured", s.mcp->client_configured},
                  {"connectable", s.mcp->connectable}};
  } else {
    out["mcp"] = nullptr;
  }
  out["route"] = or_null(s.route);
  out["native"] = s.native;
  return out;
}

ojson connector_list_value(const std::vector<ConnectorStatus>& statuses) {
  ojson list = ojson::array();
  for (const auto& s : statuses) list.push_back(connector_status_value(s));
  return ojson{{"connectors", std::move(list)}, {"credentialStore", "file"}};
}

std::string connector_status_to_json(const ConnectorStatus& status) { return connector_status_value(status).dump(); }
std::string connector_list_to_json(const std::vector<ConnectorStatus>& statuses) {
  return connector_list_value(statuses).dump();
}

}  // namespace pelzan::connectors
