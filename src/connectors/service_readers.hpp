// The readers of the services' JSON answers: pure functions from one parsed answer to items.
// A wrong shape or a missing member only means fewer items; the Linear reader alone reads the
// account and the GraphQL errors and can fail with a user text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "connectors/records.hpp"

namespace pelzan::connectors {

// GitHub and Gitee repositories: title "full_name", detail "description".
std::vector<Item> read_repo_items(const nlohmann::json& answer);
// Detail "owner/name#42" when the repository's full_name and a non-negative integer number
// are both there.
std::vector<Item> read_github_issue_items(const nlohmann::json& answer);
// Detail "owner/name#I5ABCD", or whichever of the two is there.
std::vector<Item> read_gitee_issue_items(const nlohmann::json& answer);
std::vector<Item> read_gitlab_project_items(const nlohmann::json& answer);
std::vector<Item> read_gitlab_issue_items(const nlohmann::json& answer);
std::vector<Item> read_jira_issue_items(const nlohmann::json& answer);
// The title property: the first, by property name, whose type is "title".
std::vector<Item> read_notion_page_items(const nlohmann::json& answer);
// "Linear: {message}", "Linear 没有返回数据", "Linear 没有返回账户信息", or the account with
// the team items followed by the issue items.
std::expected<FetchedContext, std::string> read_linear_context(const nlohmann::json& answer);

}  // namespace pelzan::connectors
