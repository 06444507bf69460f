// The two catalogues (the MCP client's access table and the settings page's descriptors) and
// the connection status built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/catalog.hpp"
#include "connectors/status.hpp"
#include "mcp_client/catalog.hpp"
#include "url/url.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using mcp::ConnectorAccessKind;

TEST(McpCatalog, LookupsAndCounts) {
  const auto* notion = mcp::find_connector("notion");
  ASSERT_NE(notion, nullptr);
  EXPECT_EQ(notion->access.kind, ConnectorAccessKind::HostedMcp);
  EXPECT_EQ(url::parse(notion->access.url).value().path, "/mcp");
  EXPECT_EQ(notion->alternative.kind, ConnectorAccessKind::Reader);
  for (const char* missing : {"Notion", "notion ", "", "github\n"}) EXPECT_EQ(mcp::find_connector(missing), nullptr) << missing;
  EXPECT_EQ(mcp::find_connector("appleCalendar")->access.kind, ConnectorAccessKind::Native);
  EXPECT_EQ(mcp::find_connector("gitee")->access.kind, ConnectorAccessKind::Unavailable);
  EXPECT_EQ(mcp::find_connector("gitee")->alternative.kind, ConnectorAccessKind::Reader);
  EXPECT_EQ(mcp::find_connector("confluence")->access.url, mcp::find_connector("jira")->access.url);

  int counts[4] = {0, 0, 0, 0};
  int reader_alternatives = 0;
  for (const auto& e : mcp::connector_catalog()) {
    ++counts[static_cast<int>(e.access.kind)];
    if (e.alternative.kind == ConnectorAccessKind::Reader) ++reader_alternatives;
    if (e.access.kind == ConnectorAccessKind::HostedMcp) {
      auto parsed = url::parse(e.access.url);
      ASSERT_TRUE(parsed.has_value()) << e.id;
      EXPECT_EQ(parsed->scheme, "https") << e.id;
    }
  }
  EXPECT_EQ(mcp::connector_catalog().size(), 50u);
  EXPECT_EQ(counts[0], 14);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[2], 2);
  EXPECT_EQ(counts[3], 33);
  EXPECT_EQ(reader_alternatives, 7);

  // The paths as written, trailing slashes included; box is the bare origin.
  const std::pair<const char*, const char*> paths[] = {
      {"slack", "/mcp"}, {"confluence", "/v1/mcp"}, {"asana", "/v2/mcp"}, {"github", "/mcp/"},
      {"gitlab", "/api/v4/mcp"}, {"hubspot", "/"}, {"intercom", "/mcp"}};
  for (const auto& [id, path] : paths) {
    const std::string_view u = mcp::find_connector(id)->access.url;
    EXPECT_EQ(u.substr(u.find('/', 8)), path) << id;
  }
  const std::string_view box = mcp::find_connector("box")->access.url;
  EXPECT_EQ(box.find('/', 8), std::string_view::npos);
}

TEST(DescriptorCatalog, FiftyInTheMcpOrderNineImplemented) {
  const auto descriptors = connector_descriptors();
  const auto rows = mcp::connector_catalog();
  ASSERT_EQ(descriptors.size(), 50u);
  ASSERT_EQ(rows.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(descriptors[i].id, rows[i].id) << i;
  EXPECT_EQ(descriptors.front().id, "gmail");
  EXPECT_EQ(descriptors.back().id, "intercom");

  std::vector<std::string_view> implemented;
  std::vector<std::string> optional_fields;
  for (const auto& d : descriptors) {
    if (d.implemented) implemented.push_back(d.id);
    if (!d.implemented) {
      EXPECT_TRUE(d.fields.empty() && d.help_url.empty()) << d.id;
    }
    for (const auto& f : d.fields) {
      if (!f.required) optional_fields.push_back(std::string(d.id) + "." + std::string(f.key));
    }
    if (!d.help_url.empty()) {
      EXPECT_EQ(url::parse(d.help_url).value().scheme, "https") << d.id;
    }
  }
  EXPECT_THAT(implemented, ::testing::ElementsAre("appleCalendar", "caldav", "notion", "obsidian", "linear", "jira",
                                                  "github", "gitlab", "gitee"));
  EXPECT_THAT(optional_fields, ::testing::ElementsAre("gitlab.baseUrl"));
  EXPECT_EQ(find_connector_descriptor("GitHub"), nullptr);
  EXPECT_EQ(find_connector_descriptor("github"), &descriptors[40]);

  EXPECT_EQ(serialize_connector_descriptor(*find_connector_descriptor("gmail")),
            R"({"id":"gmail","name":"Gmail","category":"mail","auth":"oAuth","implemented":false,"fields":[],"helpUrl":""})");
  EXPECT_EQ(serialize_connector_descriptor(*find_connector_descriptor("gitlab")),
            R"({"id":"gitlab","name":"GitLab","category":"dev","auth":"token","implemented":true,"fields":[)"
            R"({"key":"baseUrl","kind":"url","required":false,"default":"https://gitlab.com"},)"
            R"({"key":"token","kind":"secret","required":true,"default":""}],)"
            R"("helpUrl":"https://gitlab.com/-/user_settings/personal_access_tokens"})");
  const auto apple = find_connector_descriptor("appleCalendar");
  EXPECT_TRUE(apple->fields[0].default_value.ends_with("/"));
}

TEST(ConnectorStatusRules, AvailabilityRouteAndMcp) {
  auto availability = [](const char* id) {
    return std::string(serialize_connector_availability(connector_availability(*find_connector_descriptor(id))));
  };
  EXPECT_EQ(availability("clickup"), "available");
  EXPECT_EQ(availability("asana"), "notConfigured");
  EXPECT_EQ(availability("trello"), "comingSoon");
  EXPECT_EQ(availability("gmail"), "notConfigured");
  int available = 0, coming = 0, not_configured = 0;
  std::vector<std::string_view> dcr;
  for (const auto& d : connector_descriptors()) {
    switch (connector_availability(d)) {
      case ConnectorAvailability::Available: ++available; break;
      case ConnectorAvailability::ComingSoon: ++coming; break;
      case ConnectorAvailability::NotConfigured: ++not_configured; break;
    }
    if (auto m = mcp_connector_status(d.id); m && m->dcr) dcr.push_back(d.id);
    if (auto m = mcp_connector_status(d.id)) {
      EXPECT_FALSE(m->client_configured);
      EXPECT_EQ(m->connectable, m->dcr);
    }
  }
  EXPECT_EQ(available, 14);
  EXPECT_EQ(coming, 11);
  EXPECT_EQ(not_configured, 25);
  EXPECT_THAT(dcr, ::testing::UnorderedElementsAre("jira", "notion", "linear", "monday", "gitlab", "clickup", "todoist",
                                                   "intercom", "confluence"));
  EXPECT_EQ(mcp_connector_status("appleCalendar"), std::nullopt);
  EXPECT_EQ(mcp_connector_status("gitee"), std::nullopt);

  const std::pair<TextMap, const char*> routes[] = {{{}, "token"},
                                                    {{{"route", "mcp"}}, "mcp"},
                                                    {{{"route", "native"}}, "native"},
                                                    {{{"route", "MCP"}}, "token"},
                                                    {{{"route", "mcp "}}, "token"},
                                                    {{{"other", "mcp"}}, "token"}};
  for (const auto& [config, route] : routes) EXPECT_EQ(connection_route(config), route);
}

TEST(ConnectorStatusRules, GoldenAnswers) {
  const auto* trello = find_connector_descriptor("trello");
  EXPECT_EQ(connector_status_to_json(build_connector_status(*trello, nullptr)),
            R"({"id":"trello","name":"Trello","category":"tasks","auth":"token","implemented":false,"fields":[],)"
            R"("helpUrl":"","availability":"comingSoon","connected":false,"account":null,"connectedAt":null,)"
            R"("lastSyncAt":null,"lastError":null,"itemCount":0,"config":{},"mcp":null,"route":null,"native":false})");

  Connection c;
  c.connected_at = "2025-03-04T05:06:07+00:00";
  c.config = {{"route", "mcp"}};
  c.account = "";
  c.last_error = "x";
  c.item_count = 4;
  const auto* notion = find_connector_descriptor("notion");
  EXPECT_EQ(connector_status_to_json(build_connector_status(*notion, &c)),
            R"({"id":"notion","name":"Notion","category":"knowledge","auth":"token","implemented":true,"fields":[)"
            R"({"key":"token","kind":"secret","required":true,"default":""}],"helpUrl":"https://www.notion.so/profile/integrations",)"
            R"("availability":"available","connected":true,"account":null,"connectedAt":"2025-03-04T05:06:07+00:00",)"
            R"("lastSyncAt":null,"lastError":"x","itemCount":4,"config":{"route":"mcp"},)"
            R"("mcp":{"url":"https://mcp.notion.com/mcp","dcr":true,"clientConfigured":false,"connectable":true},)"
            R"("route":"mcp","native":false})");

  ConnectionMap connections{{"notion", c}};
  auto list = nlohmann::json::parse(connector_list_to_json(build_connector_list(connections)));
  EXPECT_EQ(list["credentialStore"], "file");
  ASSERT_EQ(list["connectors"].size(), 50u);
  EXPECT_EQ(list["connectors"][21]["id"], "notion");
  EXPECT_EQ(list["connectors"][21]["connected"], true);
  EXPECT_EQ(list["connectors"][20]["connected"], false);
}
