#include "connectors/catalog.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace pelzan::connectors {

namespace {

using Cat = ConnectorCategory;
using Auth = ConnectorAuth;
using FK = ConnectorFieldKind;

constexpr std::array<ConnectorField, 3> kAppleCalendarFields{{{"serverUrl", FK::Url, true, kICloudCaldavServer},
                                                              {"username", FK::Text, true, ""},
                                                              {"password", FK::Secret, true, ""}}};
constexpr std::array<ConnectorField, 3> kCaldavFields{
    {{"serverUrl", FK::Url, true, ""}, {"username", FK::Text, true, ""}, {"password", FK::Secret, true, ""}}};
constexpr std::array<ConnectorField, 1> kTokenFields{{{"token", FK::Secret, true, ""}}};
constexpr std::array<ConnectorField, 1> kVaultFields{{{"vaultPath", FK::Folder, true, ""}}};
constexpr std::array<ConnectorField, 3> kJiraFields{
    {{"siteUrl", FK::Url, true, ""}, {"email", FK::Text, true, ""}, {"token", FK::Secret, true, ""}}};
constexpr std::array<ConnectorField, 2> kGitlabFields{
    {{"baseUrl", FK::Url, false, kPublicGitlabBase}, {"token", FK::Secret, true, ""}}};

constexpr ConnectorDescriptor plain(std::string_view id, std::string_view name, Cat c, Auth a) {
  return {id, name, c, a, false, {}, ""};
}

const std::array<ConnectorDescriptor, 50> kDescriptors{{
    plain("gmail", "Gmail", Cat::Mail, Auth::OAuth),
    plain("outlookMail", "Microsoft Outlook", Cat::Mail, Auth::OAuth),
    plain("qqMail", "QQ 邮箱", Cat::Mail, Auth::Other),
    plain("neteaseMail", "网易邮箱", Cat::Mail, Auth::Other),
    plain("googleCalendar", "Google Calendar", Cat::Calendar, Auth::OAuth),
    plain("outlookCalendar", "Outlook Calendar", Cat::Calendar, Auth::OAuth),
    {"appleCalendar", "Apple Calendar (iCloud)", Cat::Calendar, Auth::Caldav, true, kAppleCalendarFields,
     "https://account.apple.com/account/manage"},
    {"caldav", "CalDAV", Cat::Calendar, Auth::Caldav, true, kCaldavFields, ""},
    plain("slack", "Slack", Cat::Chat, Auth::OAuth),
    plain("teams", "Microsoft Teams", Cat::Chat, Auth::OAuth),
    plain("feishu", "飞书", Cat::Chat, Auth::OAuth),
    plain("dingtalk", "钉钉", Cat::Chat, Auth::OAuth),
    plain("wecom", "企业微信", Cat::Chat, Auth::OAuth),
    plain("discord", "Discord", Cat::Chat, Auth::OAuth),
    plain("telegram", "Telegram", Cat::Chat, Auth::Other),
    plain("googleDrive", "Google Drive", Cat::Drive, Auth::OAuth),
    plain("oneDrive", "OneDrive", Cat::Drive, Auth::OAuth),
    plain("dropbox", "Dropbox", Cat::Drive, Auth::OAuth),
    plain("box", "Box", Cat::Drive, Auth::OAuth),
    plain("sharepoint", "SharePoint", Cat::Drive, Auth::OAuth),
    plain("jianguoyun", "坚果云 WebDAV", Cat::Drive, Auth::Other),
    {"notion", "Notion", Cat::Knowledge, Auth::Token, true, kTokenFields, "https://www.notion.so/profile/integrations"},
    {"obsidian", "Obsidian", Cat::Knowledge, Auth::LocalFolder, true, kVaultFields, ""},
    plain("appleNotes", "Apple Notes", Cat::Knowledge, Auth::Other),
    plain("oneNote", "OneNote", Cat::Knowledge, Auth::OAuth),
    plain("confluence", "Confluence", Cat::Knowledge, Auth::Token),
    plain("yuque", "语雀", Cat::Knowledge, Auth::Token),
    plain("googleDocs", "Google Docs", Cat::Knowledge, Auth::OAuth),
    plain("googleSheets", "Google Sheets", Cat::Knowledge, Auth::OAuth),
    plain("feishuDocs", "飞书云文档", Cat::Knowledge, Auth::OAuth),
    plain("tencentDocs", "腾讯文档", Cat::Knowledge, Auth::OAuth),
    {"linear", "Linear", Cat::Tasks, Auth::Token, true, kTokenFields, "https://linear.app/settings/account/security"},
    {"jira", "Jira", Cat::Tasks, Auth::Token, true, kJiraFields,
     "https://id.atlassian.com/manage-profile/security/api-tokens"},
    plain("asana", "Asana", Cat::Tasks, Auth::Token),
    plain("trello", "Trello", Cat::Tasks, Auth::Token),
    plain("clickup", "ClickUp", Cat::Tasks, Auth::Token),
    plain("monday", "monday.com", Cat::Tasks, Auth::Token),
    plain("todoist", "Todoist", Cat::Tasks, Auth::Token),
    plain("ticktick", "滴答清单", Cat::Tasks, Auth::OAuth),
    plain("basecamp", "Basecamp", Cat::Tasks, Auth::OAuth),
    {"github", "GitHub", Cat::Dev, Auth::Token, true, kTokenFields, "https://github.com/settings/personal-access-tokens"},
    {"gitlab", "GitLab", Cat::Dev, Auth::Token, true, kGitlabFields,
     "https://gitlab.com/-/user_settings/personal_access_tokens"},
    plain("bitbucket", "Bitbucket", Cat::Dev, Auth::Token),
    {"gitee", "Gitee", Cat::Dev, Auth::Token, true, kTokenFields, "https://gitee.com/profile/personal_access_tokens"},
    plain("azureDevOps", "Azure DevOps", Cat::Dev, Auth::Token),
    plain("salesforce", "Salesforce", Cat::Crm, Auth::OAuth),
    plain("hubspot", "HubSpot", Cat::Crm, Auth::Token),
    plain("pipedrive", "Pipedrive", Cat::Crm, Auth::Token),
    plain("zendesk", "Zendesk", Cat::Crm, Auth::Token),
    plain("intercom", "Intercom", Cat::Crm, Auth::OAuth),
}};

}  // namespace

std::string_view category_text(ConnectorCategory c) {
  static constexpr std::array<std::string_view, 8> words{"mail",      "calendar", "chat", "drive",
                                                         "knowledge", "tasks",    "dev",  "crm"};
  return words[static_cast<std::size_t>(c)];
}
std::string_view auth_text(ConnectorAuth a) {
  static constexpr std::array<std::string_view, 5> words{"localFolder", "token", "caldav", "oAuth", "other"};
  return words[static_cast<std::size_t>(a)];
}
std::string_view field_kind_text(ConnectorFieldKind k) {
  static constexpr std::array<std::string_view, 4> words{"text", "url", "secret", "folder"};
  return words[static_cast<std::size_t>(k)];
}
std::string_view serialize_connector_availability(ConnectorAvailability a) {
  static constexpr std::array<std::string_view, 3> words{"available", "notConfigured", "comingSoon"};
  return words[static_cast<std::size_t>(a)];
}

std::span<const ConnectorDescriptor> connector_descriptors() { return kDescriptors; }

const ConnectorDescriptor* find_connector_descriptor(std::string_view id) {
  for (const auto& d : kDescriptors) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string serialize_connector_descriptor(const ConnectorDescriptor& d) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& f : d.fields) {
    fields.push_back({{"key", f.key},
                      {"kind", field_kind_text(f.kind)},
                      {"required", f.required},
                      {"default", f.default_value}});
  }
  nlohmann::ordered_json out = {{"id", d.id},
                                {"name", d.name},
                                {"category", category_text(d.category)},
                                {"auth", auth_text(d.auth)},
                                {"implemented", d.implemented},
                                {"fields", std::move(fields)},
                                {"helpUrl", d.help_url}};
  return out.dump();
}

const ServiceBases& default_service_bases() {
  static const ServiceBases bases;
  return bases;
}

}  // namespace pelzan::connectors
