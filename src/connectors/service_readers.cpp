#include "connectors/service_readers.hpp"

#include <nlohmann/json.hpp>

#include "connectors/items.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {

namespace {

using njson = nlohmann::json;

const njson* member(const njson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// One item per element of `list` (when it is an array) whose title member is a non-empty
// string; `detail` gives the element's detail text or nothing.
template <class Detail>
std::vector<Item> items_of(const njson* list, ItemKind kind, const char* title_key, Detail detail) {
  std::vector<Item> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    auto title = json_text_field(element, title_key);
    if (!title) continue;
    out.push_back(with_detail(new_item(kind, *title), detail(element)));
  }
  return out;
}

auto detail_member(const char* key) {
  return [key](const njson& element) { return json_text_field(element, key); };
}

std::optional<std::string> nested_text(const njson& element, const char* outer, const char* inner) {
  const njson* o = member(element, outer);
  return o ? json_text_field(*o, inner) : std::nullopt;
}

}  // namespace

std::vector<Item> read_repo_items(const njson& answer) {
  return items_of(&answer, ItemKind::Repo, "full_name", detail_member("description"));
}

std::vector<Item> read_github_issue_items(const njson& answer) {
  return items_of(&answer, ItemKind::Issue, "title", [](const njson& e) -> std::optional<std::string> {
    auto full_name = nested_text(e, "repository", "full_name");
    const njson* number = member(e, "number");
    if (!full_name || number == nullptr) return std::nullopt;
    if (number->is_number_unsigned()) return *full_name + "#" + std::to_string(number->get<std::uint64_t>());
    if (number->is_number_integer() && number->get<std::int64_t>() >= 0) {
      return *full_name + "#" + std::to_string(number->get<std::int64_t>());
    }
    return std::nullopt;
  });
}

std::vector<Item> read_gitee_issue_items(const njson& answer) {
  return items_of(&answer, ItemKind::Issue, "title", [](const njson& e) -> std::optional<std::string> {
    auto full_name = nested_text(e, "repository", "full_name");
    auto number = json_text_field(e, "number");
    if (full_name && number) return *full_name + "#" + *number;
    if (full_name) return full_name;
    return number;
  });
}

std::vector<Item> read_gitlab_project_items(const njson& answer) {
  return items_of(&answer, ItemKind::Repo, "path_with_namespace", detail_member("description"));
}

std::vector<Item> read_gitlab_issue_items(const njson& answer) {
  return items_of(&answer, ItemKind::Issue, "title",
                  [](const njson& e) { return nested_text(e, "references", "full"); });
}

std::vector<Item> read_jira_issue_items(const njson& answer) {
  std::vector<Item> out;
  const njson* issues = member(answer, "issues");
  if (issues == nullptr || !issues->is_array()) return out;
  for (const auto& issue : *issues) {
    auto summary = nested_text(issue, "fields", "summary");
    if (!summary) continue;
    out.push_back(with_detail(new_item(ItemKind::Issue, *summary), json_text_field(issue, "key")));
  }
  return out;
}

std::vector<Item> read_notion_page_items(const njson& answer) {
  std::vector<Item> out;
  const njson* results = member(answer, "results");
  if (results == nullptr || !results->is_array()) return out;
  for (const auto& page : *results) {
    const njson* properties = member(page, "properties");
    if (properties == nullptr || !properties->is_object() || properties->empty()) continue;
    const njson* title_property = nullptr;
    for (const auto& [name, property] : properties->items()) {  // nlohmann::json keeps names sorted
      const njson* type = member(property, "type");
      if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "title") {
        title_property = &property;
        break;
      }
    }
    if (title_property == nullptr) continue;
    std::string joined;
    if (const njson* fragments = member(*title_property, "title"); fragments != nullptr && fragments->is_array()) {
      for (const auto& fragment : *fragments) {
        const njson* plain = member(fragment, "plain_text");
        if (plain != nullptr && plain->is_string()) joined += plain->get_ref<const std::string&>();
      }
    }
    const std::string_view title = text::trim(joined);
    if (title.empty()) continue;
    out.push_back(new_item(ItemKind::Page, title));
  }
  return out;
}

std::expected<FetchedContext, std::string> read_linear_context(const njson& answer) {
  if (const njson* errors = member(answer, "errors"); errors != nullptr && errors->is_array() && !errors->empty()) {
    const njson* message = member(errors->front(), "message");
    const std::string text_value =
        message != nullptr && message->is_string() ? message->get<std::string>() : std::string("未知错误");
    return std::unexpected("Linear: " + compact_snippet(text_value, 120));
  }
  const njson* data = member(answer, "data");
  if (data == nullptr) return std::unexpected("Linear 没有返回数据");
  const njson* viewer = member(*data, "viewer");
  if (viewer == nullptr) return std::unexpected("Linear 没有返回账户信息");
  FetchedContext out;
  out.account = json_text_field(*viewer, "email").value_or(json_text_field(*viewer, "name").value_or("Linear"));
  const njson* teams = member(*data, "teams");
  out.items = items_of(teams ? member(*teams, "nodes") : nullptr, ItemKind::Team, "name", detail_member("key"));
  const njson* assigned = member(*viewer, "assignedIssues");
  auto issues =
      items_of(assigned ? member(*assigned, "nodes") : nullptr, ItemKind::Issue, "title", detail_member("identifier"));
  out.items.insert(out.items.end(), issues.begin(), issues.end());
  return out;
}

}  // namespace pelzan::connectors
