// The readers of the connector services' JSON answers (GitHub, Gitee, GitLab, Jira, Notion,
// Linear): every answer parses or is refused, and the readers only skip what they cannot use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/items.hpp"
#include "connectors/rest_readers.hpp"
#include "connectors/service_readers.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  pelzan::config::HttpResponse reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);
  auto answer = read_json_reply(reply);
  if (!answer) return 0;
  auto check = [](const std::vector<Item>& items) {
    for (const auto& i : items) {
      if (i.title.empty() || pelzan::text::count_chars(i.title) > kTitleLimit) std::abort();
      if (i.detail && (i.detail->empty() || pelzan::text::count_chars(*i.detail) > kDetailLimit)) std::abort();
    }
  };
  check(read_repo_items(*answer));
  check(read_github_issue_items(*answer));
  check(read_gitee_issue_items(*answer));
  check(read_gitlab_project_items(*answer));
  check(read_gitlab_issue_items(*answer));
  check(read_jira_issue_items(*answer));
  check(read_notion_page_items(*answer));
  if (auto linear = read_linear_context(*answer)) check(linear->items);
  return 0;
}
