// A polished dictation carries the connector context block: the pipeline's hook set as the
// program sets it reads the block from the connector cache, and the model's request holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../polish/fixture.hpp"
#include "config/paths.hpp"
#include "connectors/commands.hpp"
#include "connectors/context_block.hpp"
#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::polish::testing {
namespace {

TEST_F(PolishFixture, DictationPipelineSeesTheConnectorBlock) {
  testsupport::FakeLlmServer server;
  configure(server.base() + "/v1");
  config::reset_app_data_dir_for_tests();
  auto dir = config::init_app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  connectors::invalidate_connector_context_cache();
  ASSERT_TRUE(connectors::store_connection_items(
                  *dir, "github", std::nullopt, connectors::TextMap{},
                  {"me", {connectors::with_detail(connectors::new_item(connectors::ItemKind::Repo, "acme/lighthouse"),
                                                  std::string("A lamp for ships"))}})
                  .has_value());
  PipelineHooks hooks;
  hooks.connector_context = [](std::string_view text) { return connectors::connector_context_for_dictation(text); };
  install_hooks(std::move(hooks));

  server.push(200, testsupport::FakeLlmServer::answer("好的"));
  auto answer = polish(request("tell them about lighthouse"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto [system, user] = messages_of(requests[0].body);
  EXPECT_THAT(system + user, ::testing::HasSubstr(std::string(connectors::kContextHeader)));
  EXPECT_THAT(system + user, ::testing::HasSubstr("- GitHub 仓库「acme/lighthouse」：A lamp for ships"));
  EXPECT_TRUE(connectors::refreshing_connections().empty());  // synced just now: nothing to refresh
  connectors::invalidate_connector_context_cache();
  config::reset_app_data_dir_for_tests();
}

}  // namespace
}  // namespace pelzan::polish::testing
