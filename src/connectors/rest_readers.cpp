#include "connectors/rest_readers.hpp"

#include <nlohmann/json.hpp>

#include "connectors/items.hpp"
#include "connectors/service_http.hpp"
#include "connectors/service_readers.hpp"
#include "core/json/nesting.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace pelzan::connectors {

namespace {

using njson = nlohmann::json;
using Headers = std::vector<config::HttpHeader>;

constexpr std::string_view kLinearQuery =
    "query PelzanContext {\n"
    "  viewer { name email assignedIssues(first: 30, filter: { state: { type: { nin: [\"completed\", \"canceled\"] } } "
    "}) { nodes { identifier title } } }\n"
    "  teams(first: 20) { nodes { key name } }\n"
    "}";

config::HttpRequest get(std::string target, Headers headers) {
  config::HttpRequest r;
  r.method = "GET";
  r.url = std::move(target);
  r.headers = std::move(headers);
  return r;
}

config::HttpRequest post_json(std::string target, Headers headers, std::string body) {
  config::HttpRequest r;
  r.method = "POST";
  r.url = std::move(target);
  r.headers = std::move(headers);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Sends and reads one request: its JSON, or the user text of whatever went wrong.
std::expected<njson, std::string> exchange(const config::HttpClient& client, config::HttpRequest request) {
  request.max_body_bytes = config::kMaxReplyBytes;
  auto reply = client.send(request);
  if (!reply) return std::unexpected(request_error_message(reply.error()));
  return read_json_reply(*reply);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The repository-and-issue pattern of GitHub, GitLab and Gitee: the account, the repositories
// (a failure ends the read), then the issues (a failure is dropped).
template <class Send>
std::expected<FetchedContext, std::string> account_repos_issues(Send send, const config::HttpRequest& user,
                                                                 const char* account_key, const char* no_account,
                                                                 const config::HttpRequest& repos,
                                                                 std::vector<Item> (*repo_reader)(const njson&),
                                                                 const config::HttpRequest& issues,
                                                                 std::vector<Item> (*issue_reader)(const njson&)) {
  auto me = send(user);
  if (!me) return std::unexpected(me.error());
  auto account = json_text_field(*me, account_key);
  if (!account) return std::unexpected(no_account);
  auto repo_reply = send(repos);
  if (!repo_reply) return std::unexpected(repo_reply.error());
  FetchedContext out{std::move(*account), repo_reader(*repo_reply)};
  if (auto issue_reply = send(issues)) {
    auto more = issue_reader(*issue_reply);
    out.items.insert(out.items.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace

std::string_view linear_query() { return kLinearQuery; }

std::expected<njson, std::string> read_json_reply(const config::HttpResponse& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    try {
      return json::parse_outside(reply.body);
    } catch (const njson::exception& e) {
      // Bad syntax and too deep a nesting, but also a number beyond a double's range.
      return std::unexpected(std::string("响应无法解析: ") + e.what());
    }
  }
  return std::unexpected(http_status_message(static_cast<std::uint16_t>(reply.status), reply.body));
}

config::HttpRequest gitee_get(const ServiceBases& bases, std::string_view token, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string target = bases.gitee + "/api/v5" + std::string(path) + "?access_token=" + url::form_encode(token);
  for (const auto& [name, value] : extra) target += "&" + url::form_encode(name) + "=" + url::form_encode(value);
  return get(std::move(target), {});
}

std::expected<FetchedContext, std::string> fetch_github(const std::string& token, const ServiceBases& bases) {
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  const Headers headers{{"Authorization", "Bearer " + token},
                        {"Accept", "application/vnd.github+json"},
                        {"X-GitHub-Api-Version", "2022-11-28"}};
  auto send = [&](const config::HttpRequest& r) { return exchange(*client, r); };
  return account_repos_issues(send, get(bases.github + "/user", headers), "login", "GitHub 没有返回账户信息",
                              get(bases.github + "/user/repos?sort=updated&per_page=50", headers), read_repo_items,
                              get(bases.github + "/issues?filter=assigned&state=open&per_page=30", headers),
                              read_github_issue_items);
}

std::expected<FetchedContext, std::string> fetch_gitlab(const std::optional<std::string>& base_url,
                                                        const std::string& token, const ServiceBases& bases) {
  const std::string_view given = base_url ? text::trim(*base_url) : std::string_view();
  auto base = check_service_url(given.empty() ? std::string_view(bases.gitlab) : given);
  if (!base) return std::unexpected(base.error());
  const std::string root = strip_trailing_slashes(base->serialize()) + "/api/v4";
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  const Headers headers{{"PRIVATE-TOKEN", token}};
  auto send = [&](const config::HttpRequest& r) { return exchange(*client, r); };
  return account_repos_issues(
      send, get(root + "/user", headers), "username", "GitLab 没有返回账户信息",
      get(root + "/projects?membership=true&simple=true&order_by=last_activity_at&per_page=50", headers),
      read_gitlab_project_items, get(root + "/issues?scope=assigned_to_me&state=opened&per_page=30", headers),
      read_gitlab_issue_items);
}

std::expected<FetchedContext, std::string> fetch_gitee(const std::string& token, const ServiceBases& bases) {
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  auto send = [&](const config::HttpRequest& r) { return exchange(*client, r); };
  return account_repos_issues(send, gitee_get(bases, token, "/user", {}), "login", "Gitee 没有返回账户信息",
                              gitee_get(bases, token, "/user/repos", {{"sort", "updated"}, {"per_page", "50"}}),
                              read_repo_items,
                              gitee_get(bases, token, "/user/issues",
                                        {{"filter", "assigned"}, {"state", "open"}, {"per_page", "30"}}),
                              read_gitee_issue_items);
}

std::expected<FetchedContext, std::string> fetch_notion(const std::string& token, const ServiceBases& bases) {
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  const Headers headers{{"Authorization", "Bearer " + token}, {"Notion-Version", "2022-06-28"}};
  auto me = exchange(*client, get(bases.notion + "/v1/users/me", headers));
  if (!me) return std::unexpected(me.error());
  std::optional<std::string> account;
  if (me->is_object() && me->contains("bot")) account = json_text_field((*me)["bot"], "workspace_name");
  if (!account) account = json_text_field(*me, "name");
  const njson body = {{"filter", {{"property", "object"}, {"value", "page"}}},
                      {"page_size", 50},
                      {"sort", {{"direction", "descending"}, {"timestamp", "last_edited_time"}}}};
  auto found = exchange(*client, post_json(bases.notion + "/v1/search", headers, body.dump()));
  if (!found) return std::unexpected(found.error());
  return FetchedContext{account.value_or("Notion"), read_notion_page_items(*found)};
}

std::expected<FetchedContext, std::string> fetch_linear(const std::string& token, const ServiceBases& bases) {
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  const njson body = {{"query", kLinearQuery}};
  auto reply = exchange(*client, post_json(bases.linear + "/graphql", {{"Authorization", token}}, body.dump()));
  if (!reply) return std::unexpected(reply.error());
  return read_linear_context(*reply);
}

std::expected<FetchedContext, std::string> fetch_jira(const std::string& site_url, const std::string& email,
                                                      const std::string& token) {
  auto site = check_service_url(site_url);
  if (!site) return std::unexpected(site.error());
  const std::string base = site->origin();
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  const Headers headers{{"Authorization", basic_credentials(email, token)}, {"Accept", "application/json"}};
  auto me = exchange(*client, get(base + "/rest/api/3/myself", headers));
  if (!me) return std::unexpected(me.error());
  std::string account =
      json_text_field(*me, "emailAddress").value_or(json_text_field(*me, "displayName").value_or(email));
  const std::string query = "jql=" + url::form_encode("assignee = currentUser() AND statusCategory != Done ORDER BY updated DESC") +
                            "&fields=summary&maxResults=30";
  auto found = exchange(*client, get(base + "/rest/api/3/search/jql?" + query, headers));
  if (!found) return std::unexpected(found.error());
  return FetchedContext{std::move(account), read_jira_issue_items(*found)};
}

}  // namespace pelzan::connectors
