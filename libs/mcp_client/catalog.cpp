#include "mcp_client/catalog.hpp"

#include <array>

namespace pelzan::mcp {

namespace {

using K = ConnectorAccessKind;
constexpr ConnectorAccess kNone{K::Unavailable, {}};
constexpr ConnectorAccess kReader{K::Reader, {}};
constexpr ConnectorAccess hosted(std::string_view url) { return {K::HostedMcp, url}; }

// One endpoint serves both Atlassian products.
constexpr std::string_view kAtlassianMcp = "https://mcp.atlassian.com/v1/mcp";

constexpr std::array<ConnectorCatalogEntry, 50> kCatalog{{
    {kNone, kNone, "gmail", "Needs Pelzan's Google OAuth client (restricted scope → Google security assessment)"},
    {kNone, kNone, "outlookMail", "Needs Pelzan's Microsoft Entra app registration"},
    {kNone, kNone, "qqMail", "IMAP + authorization code; no MCP"},
    {kNone, kNone, "neteaseMail", "IMAP + authorization code; no MCP"},
    {kNone, kNone, "googleCalendar", "Needs Pelzan's Google OAuth client"},
    {kNone, kNone, "outlookCalendar", "Needs Pelzan's Microsoft Entra app registration"},
    {{K::Native, {}}, kReader, "appleCalendar",
     "EventKit (Calendar + Reminders) after the macOS permission prompt; iCloud CalDAV app password as alternative"},
    {kReader, kNone, "caldav", "CalDAV reader"},
    {hosted("https://mcp.slack.com/mcp"), kNone, "slack",
     "Slack-hosted MCP; Slack requires a registered Slack app (no DCR expected)"},
    {kNone, kNone, "teams", "Needs Pelzan's Microsoft Entra app registration"},
    {kNone, kNone, "feishu", "Official Lark MCP is a local npm server with the user's own app id/secret"},
    {kNone, kNone, "dingtalk", "No vendor-hosted MCP with user OAuth known"},
    {kNone, kNone, "wecom", "No MCP"},
    {kNone, kNone, "discord", "No official MCP"},
    {kNone, kNone, "telegram", "No official MCP"},
    {kNone, kNone, "googleDrive", "Needs Pelzan's Google OAuth client"},
    {kNone, kNone, "oneDrive", "Needs Pelzan's Microsoft Entra app registration"},
    {kNone, kNone, "dropbox", "No vendor-hosted MCP confirmed"},
    {hosted("https://mcp.box.com"), kNone, "box", "Box-hosted MCP"},
    {kNone, kNone, "sharepoint", "Needs Pelzan's Microsoft Entra app registration"},
    {kNone, kNone, "jianguoyun", "WebDAV + app password; no MCP"},
    {hosted("https://mcp.notion.com/mcp"), kReader, "notion", "Notion-hosted MCP; integration token reader as alternative"},
    {kReader, kNone, "obsidian", "Local vault folder; no account"},
    {kNone, kNone, "appleNotes", "No public API (Apple Events automation only) — candidate, not implemented"},
    {kNone, kNone, "oneNote", "Needs Pelzan's Microsoft Entra app registration"},
    {hosted(kAtlassianMcp), kNone, "confluence", "Atlassian Remote MCP (Jira + Confluence share one login)"},
    {kNone, kNone, "yuque", "No vendor-hosted MCP"},
    {kNone, kNone, "googleDocs", "Needs Pelzan's Google OAuth client"},
    {kNone, kNone, "googleSheets", "Needs Pelzan's Google OAuth client"},
    {kNone, kNone, "feishuDocs", "See feishu"},
    {kNone, kNone, "tencentDocs", "No vendor-hosted MCP with user OAuth confirmed"},
    {hosted("https://mcp.linear.app/mcp"), kReader, "linear", "Linear-hosted MCP; API key reader as alternative"},
    {hosted(kAtlassianMcp), kReader, "jira", "Atlassian Remote MCP; API token reader as alternative"},
    {hosted("https://mcp.asana.com/v2/mcp"), kNone, "asana", "Asana-hosted MCP"},
    {kNone, kNone, "trello", "No official MCP"},
    {hosted("https://mcp.clickup.com/mcp"), kNone, "clickup", "ClickUp-hosted MCP"},
    {hosted("https://mcp.monday.com/mcp"), kNone, "monday", "monday.com-hosted MCP"},
    {hosted("https://ai.todoist.net/mcp"), kNone, "todoist", "Doist-hosted MCP"},
    {kNone, kNone, "ticktick", "No official MCP"},
    {kNone, kNone, "basecamp", "No official MCP"},
    {hosted("https://api.githubcopilot.com/mcp/"), kReader, "github",
     "GitHub-hosted MCP; GitHub has no DCR → needs Pelzan's GitHub OAuth app, PAT reader as alternative"},
    {hosted("https://gitlab.com/api/v4/mcp"), kReader, "gitlab", "GitLab MCP (beta); PAT reader as alternative"},
    {kNone, kNone, "bitbucket", "No official remote MCP"},
    {kNone, kReader, "gitee", "Official Gitee MCP is local; token reader"},
    {kNone, kNone, "azureDevOps", "Official server is local (npx) with Azure login"},
    {kNone, kNone, "salesforce", "Hosted MCP requires org-side setup by an admin"},
    {hosted("https://mcp.hubspot.com/"), kNone, "hubspot", "HubSpot-hosted MCP"},
    {kNone, kNone, "pipedrive", "No official MCP"},
    {kNone, kNone, "zendesk", "No vendor-hosted MCP confirmed"},
    {hosted("https://mcp.intercom.com/mcp"), kNone, "intercom", "Intercom-hosted MCP (US workspaces)"},
}};

}  // namespace

std::span<const ConnectorCatalogEntry> connector_catalog() { return kCatalog; }

const ConnectorCatalogEntry* find_connector(std::string_view id) {
  for (const auto& entry : kCatalog) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace pelzan::mcp
