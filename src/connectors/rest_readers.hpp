// The token readers of GitHub, GitLab, Gitee, Notion, Linear and Jira: each checks the
// credentials by asking who they belong to (the account) and fetches a short list of recent
// items. Each builds its own connector client, sends its requests one after another and
// writes nothing; a failure is one user text. The fixed service addresses come from the
// ServiceBases table (tests point it at 127.0.0.1).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/http_client.hpp"
#include "connectors/catalog.hpp"
#include "connectors/records.hpp"

namespace pelzan::connectors {

// The JSON of a 2xx answer ("响应无法解析: {error}" when it is not JSON), else the status text.
std::expected<nlohmann::json, std::string> read_json_reply(const config::HttpResponse& reply);

// A GET to the Gitee API with "access_token" first in the query, then `extra` in order.
config::HttpRequest gitee_get(const ServiceBases& bases, std::string_view token, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& extra);

std::expected<FetchedContext, std::string> fetch_github(const std::string& token,
                                                        const ServiceBases& bases = default_service_bases());
// `base_url`: the connection's baseUrl setting, trimmed; blank or absent: the public site.
std::expected<FetchedContext, std::string> fetch_gitlab(const std::optional<std::string>& base_url,
                                                        const std::string& token,
                                                        const ServiceBases& bases = default_service_bases());
std::expected<FetchedContext, std::string> fetch_gitee(const std::string& token,
                                                       const ServiceBases& bases = default_service_bases());
std::expected<FetchedContext, std::string> fetch_notion(const std::string& token,
                                                        const ServiceBases& bases = default_service_bases());
std::expected<FetchedContext, std::string> fetch_linear(const std::string& token,
                                                        const ServiceBases& bases = default_service_bases());
std::expected<FetchedContext, std::string> fetch_jira(const std::string& site_url, const std::string& email,
                                                      const std::string& token);

// The query text of the Linear request (211 characters, four lines).
std::string_view linear_query();

}  // namespace pelzan::connectors
