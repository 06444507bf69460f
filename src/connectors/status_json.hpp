// The connector answers as JSON values, for the command layer.
#pragma once

#include <nlohmann/json.hpp>

#include "connectors/status.hpp"

namespace pelzan::connectors {

nlohmann::ordered_json connector_status_value(const ConnectorStatus& status);
nlohmann::ordered_json connector_list_value(const std::vector<ConnectorStatus>& statuses);

}  // namespace pelzan::connectors
